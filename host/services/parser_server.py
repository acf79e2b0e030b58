"""The remote document parser: a multipart POST whose one part "file" carries the
document; a 200 reply is a JSON array of nodes, each {"page_content", "metadata"}.
This stand-in reads the file as text and makes one node per paragraph."""
from __future__ import annotations

import threading

from services.loopback import LoopbackServer, RecordedRequest, Reply
from services.upload_server import FormPart, parse_multipart

DEFAULT_PARSE_PATH = "/api/v1/parse"


class ParserServer(LoopbackServer):
    def __init__(self, path: str = DEFAULT_PARSE_PATH) -> None:
        super().__init__()
        self.path = path
        self.files: list[FormPart] = []
        self._files_lock = threading.Lock()

    @property
    def parse_url(self) -> str:
        return self.url + self.path

    def reset(self) -> None:
        super().reset()
        with self._files_lock:
            self.files.clear()

    def handle(self, request: RecordedRequest) -> Reply:
        if request.method != "POST" or request.path != self.path:
            return super().handle(request)
        try:
            parts = parse_multipart(request.headers.get("content-type", ""), request.body)
        except ValueError as error:
            return Reply(400, {"error": str(error)})
        if len(parts) != 1 or parts[0].name != "file" or parts[0].filename is None:
            return Reply(400, {"error": "exactly one file part named file is required"})
        with self._files_lock:
            self.files.append(parts[0])
        return Reply(200, parse_nodes(parts[0]))


def parse_nodes(file: FormPart) -> list[dict]:
    text = file.content.decode("utf-8", errors="replace")
    paragraphs = [paragraph.strip() for paragraph in text.split("\n\n") if paragraph.strip()]
    return [
        {"page_content": paragraph,
         "metadata": {"source": file.filename, "node_index": index, "data_type": "paragraph"}}
        for index, paragraph in enumerate(paragraphs)
    ]
