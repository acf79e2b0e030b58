"""PowerPoint (.pptx) readers on python-pptx."""
from __future__ import annotations

from typing import Iterator

from langchain_core.documents import Document
from pptx import Presentation
from pptx.enum.shapes import MSO_SHAPE_TYPE

from community.feedwell.base import FileLoader


class TessaroPPTLoader(FileLoader):
    """One node per slide: the text of its shapes, top to bottom."""

    def slides(self):
        return enumerate(Presentation(self.file_path).slides, start=1)

    def lazy_load(self) -> Iterator[Document]:
        for number, slide in self.slides():
            yield self.node(slide_text(slide), page_number=number)


class TessaroPPTLoaderEntiro(TessaroPPTLoader):
    """The whole presentation's text as one node."""

    def lazy_load(self) -> Iterator[Document]:
        yield self.node("\n\n".join(slide_text(slide) for _, slide in self.slides()))


class TessaroPPTMixedLoader(TessaroPPTLoader):
    """One node per slide, followed by a node per picture on it."""

    def lazy_load(self) -> Iterator[Document]:
        for number, slide in self.slides():
            yield self.node(slide_text(slide), page_number=number)
            for shape in ungrouped(slide.shapes):
                if shape.shape_type == MSO_SHAPE_TYPE.PICTURE:
                    yield self.image_node(shape.image.blob, shape.name, page_number=number)


def slide_text(slide) -> str:
    return "\n".join(shapes_text(slide.shapes))


def shapes_text(shapes) -> list[str]:
    """The texts of the shapes, top to bottom; a group's members in the group's place."""
    texts = []
    for shape in sorted(shapes, key=lambda s: (s.top or 0, s.left or 0)):
        if shape.shape_type == MSO_SHAPE_TYPE.GROUP:
            texts.extend(shapes_text(shape.shapes))
        elif shape.has_text_frame and shape.text_frame.text.strip():
            texts.append(shape.text_frame.text)
        elif shape.has_table:
            texts.extend("\t".join(cell.text for cell in row.cells) for row in shape.table.rows)
    return texts


def ungrouped(shapes):
    """The shapes in order, each group replaced by its members."""
    for shape in shapes:
        if shape.shape_type == MSO_SHAPE_TYPE.GROUP:
            yield from ungrouped(shape.shapes)
        else:
            yield shape
