"""What the host's file readers share: a loader over one file, and image nodes."""
from __future__ import annotations

import base64
import io
import uuid
from abc import abstractmethod
from pathlib import Path
from typing import Iterator, Union

from langchain_core.document_loaders import BaseLoader
from langchain_core.documents import Document


class FileLoader(BaseLoader):
    """Loads one file into documents, one per node of the file."""

    def __init__(self, file_path: Union[str, Path]) -> None:
        self.file_path = str(file_path)

    def node(self, text: str, **metadata) -> Document:
        """A node of the file, with an id of its own for the node collection."""
        return Document(page_content=text, metadata={"source": self.file_path, "node_id": str(uuid.uuid4()), **metadata})

    def image_node(self, image: bytes, text: str, **metadata) -> Document:
        """An image of the file as a node whose text names or describes it; the image
        store takes the picture from "image" (base64 PNG)."""
        return self.node(text, doc_content_type="image", image=[png_base64(image)], **metadata)

    @abstractmethod
    def lazy_load(self) -> Iterator[Document]:
        ...


# The picture modes PNG can hold; any other (CMYK print images, YCbCr, LAB) is stored as RGB.
PNG_MODES = {"1", "L", "LA", "I", "I;16", "P", "RGB", "RGBA"}


def png_base64(image: bytes) -> str:
    """The image re-encoded as PNG, in base64."""
    from PIL import Image

    with Image.open(io.BytesIO(image)) as picture:
        if picture.mode not in PNG_MODES:
            picture = picture.convert("RGB")
        out = io.BytesIO()
        picture.save(out, format="PNG")
    return base64.b64encode(out.getvalue()).decode("ascii")


def table_text(rows: list[list[str]]) -> str:
    """Rows as tab-separated lines."""
    return "\n".join("\t".join(cell for cell in row) for row in rows)
