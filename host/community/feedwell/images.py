"""Image reader on Pillow: the image as an image node with its own description."""
from __future__ import annotations

from pathlib import Path
from typing import Iterator

from langchain_core.documents import Document
from PIL import Image

from community.feedwell.base import FileLoader

DESCRIPTION_TAG = 0x010E  # EXIF ImageDescription
TEXT_KEYS = ("Description", "Title", "Comment")


class TessaroImageLoader(FileLoader):
    """The image itself (for the image store) and the text it carries (its description)."""

    def lazy_load(self) -> Iterator[Document]:
        data = Path(self.file_path).read_bytes()
        with Image.open(self.file_path) as picture:
            text = embedded_text(picture)
            size = {"width": picture.width, "height": picture.height, "format": picture.format}
        yield self.image_node(data, text, **size)


def embedded_text(picture: Image.Image) -> str:
    texts = [str(picture.info[key]) for key in TEXT_KEYS if picture.info.get(key)]
    description = picture.getexif().get(DESCRIPTION_TAG)
    if description:
        texts.append(str(description))
    return "\n".join(texts)
