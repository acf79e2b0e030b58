"""The platform's file-upload service: a multipart POST with the header "zel-api-key";
the reply carries the stored file's identifier under data.uuid."""
from __future__ import annotations

import threading
import uuid
from dataclasses import dataclass
from email.parser import BytesParser
from email.policy import HTTP

from services.loopback import LoopbackServer, RecordedRequest, Reply

DEFAULT_UPLOAD_PATH = "/api/v1/files/upload"
API_KEY_HEADER = "zel-api-key"


@dataclass
class FormPart:
    name: str
    filename: str | None
    content_type: str
    content: bytes


@dataclass
class Upload:
    uuid: str
    fields: dict[str, str]
    field_order: list[str]
    file: FormPart


def parse_multipart(content_type: str, body: bytes) -> list[FormPart]:
    if not content_type.startswith("multipart/form-data"):
        raise ValueError("body is not multipart/form-data")
    message = BytesParser(policy=HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    if not message.is_multipart():
        raise ValueError("multipart body could not be parsed")
    return [
        FormPart(
            name=part.get_param("name", header="content-disposition"),
            filename=part.get_filename(),
            content_type=part.get_content_type(),
            content=part.get_payload(decode=True) or b"",
        )
        for part in message.iter_parts()
    ]


class UploadServer(LoopbackServer):
    def __init__(self, api_key: str = "EMPTY", path: str = DEFAULT_UPLOAD_PATH) -> None:
        super().__init__()
        self.path = path
        self._api_key = api_key
        self.uploads: list[Upload] = []
        self._uploads_lock = threading.Lock()

    @property
    def zel_service_config(self) -> dict:
        """The "zel_service" configuration entry that points at this server."""
        return {"zel_host": self.url, "extractor-files-upload": self.path, "default_token": self._api_key}

    def reset(self) -> None:
        super().reset()
        with self._uploads_lock:
            self.uploads.clear()

    def handle(self, request: RecordedRequest) -> Reply:
        if request.method != "POST" or request.path != self.path:
            return super().handle(request)
        if request.headers.get(API_KEY_HEADER) != self._api_key:
            return Reply(401, {"code": 401, "message": "invalid zel-api-key", "data": None})
        try:
            parts = parse_multipart(request.headers.get("content-type", ""), request.body)
        except ValueError as error:
            return Reply(400, {"code": 400, "message": str(error), "data": None})
        files = [p for p in parts if p.filename is not None]
        if len(files) != 1 or files[0].name != "file":
            return Reply(400, {"code": 400, "message": "exactly one file part named file is required", "data": None})
        fields = [p for p in parts if p.filename is None]
        upload = Upload(
            uuid=str(uuid.uuid4()),
            fields={p.name: p.content.decode("utf-8") for p in fields},
            field_order=[p.name for p in fields],
            file=files[0],
        )
        with self._uploads_lock:
            self.uploads.append(upload)
        return Reply(200, {"code": 200, "message": "success", "data": {"uuid": upload.uuid}})
