"""Image upload: the request, its attempts and time-out, and the identifiers on chunks and nodes."""
from __future__ import annotations

import binascii
import re
import threading

import pytest
from services import Reply

FAILED_CLOSING = "图片上传失败，已重试 {} 次，返回-1"


def no_uuid() -> Reply:
    return Reply(200, {"code": 200, "data": {}})


def server_error() -> Reply:
    return Reply(500, {"code": 500, "message": "internal error"})


def test_one_upload_request(vaulton, upload_server, logs):
    uuid = vaulton._upload_image_via_api(b"\x89PNG-bytes", "kb_u", "doc_u")
    [upload] = upload_server.uploads
    assert uuid == upload.uuid
    assert upload.field_order == ["knowledgeBaseId", "documentId"]
    assert upload.fields == {"knowledgeBaseId": "kb_u", "documentId": "doc_u"}
    assert (upload.file.name, upload.file.filename, upload.file.content_type, upload.file.content) == (
        "file", "image.png", "image/png", b"\x89PNG-bytes")
    assert logs("info")[0] == "尝试上传图片，第 1 次，kb_id: kb_u, doc_id: doc_u"
    assert logs("info")[-1] == f"图片上传成功，uuid: {uuid}"


@pytest.mark.parametrize(
    "replies, result, warnings, closing_level",
    [
        ([no_uuid(), no_uuid(), no_uuid()], "-1", ["API响应中未找到uuid，第 {} 次尝试"] * 3, "info"),
        ([server_error(), server_error(), None], "uuid", ["图片上传失败，第 {} 次尝试，错误: "] * 2, None),
        ([server_error()] * 3, "-1", ["图片上传失败，第 {} 次尝试，错误: "] * 3, "error"),
        ([Reply(200, "not json"), Reply(200, ["a list"]), Reply(200, {"data": None})], "-1",
         ["图片上传失败，第 {} 次尝试，错误: "] * 3, "error"),
        # a refusal is a failed attempt, whatever identifier its body carries
        ([Reply(400, {"code": 400, "data": {"uuid": "refused"}}), Reply(404, {"data": {"uuid": "missing"}}), None],
         "uuid", ["图片上传失败，第 {} 次尝试，错误: "] * 2, None),
        # the lowest status that is not a success, with an identifier in its body
        ([Reply(300, {"code": 300, "data": {"uuid": "one-of-several"}})] * 3, "-1",
         ["图片上传失败，第 {} 次尝试，错误: upload failed with status 300"] * 3, "error"),
    ],
    ids=["no-uuid-three-times", "errors-then-uuid", "errors-three-times", "replies-not-objects", "refusals-with-ids",
         "multiple-choices-with-ids"],
)
def test_attempts(vaulton, upload_server, logs, replies, result, warnings, closing_level):
    upload_server.script(*[reply or upload_server.handle for reply in replies])
    uuid = vaulton._upload_image_via_api(b"img", "kb", "doc")
    assert len(upload_server.requests) == 3
    # every attempt sends the whole image
    assert all(request.body.count(b"img") == 1 for request in upload_server.requests)
    assert uuid == (upload_server.uploads[0].uuid if result == "uuid" else "-1")
    logged = logs("warning")
    assert len(logged) == len(warnings)
    for number, (text, expected) in enumerate(zip(logged, warnings), start=1):
        assert text.startswith(expected.format(number))
    closing = FAILED_CLOSING.format(3)
    assert (closing in logs("info")) == (closing_level == "info")
    assert (logs("error") == [closing]) == (closing_level == "error")


@pytest.mark.parametrize("status", [302, 307])
def test_redirect_fails_the_attempt_instead_of_reaching_another_host(vaulton, upload_server, elsewhere, logs, status):
    # followed, it would carry the upload token and the image to whatever host the reply names
    target = elsewhere.url.replace("127.0.0.1", "localhost") + "/collect"
    upload_server.script(*[Reply(status, {"data": {"uuid": "moved"}}, {"Location": target})] * 3)
    assert vaulton._upload_image_via_api(b"img", "kb", "doc") == "-1"
    assert len(upload_server.requests) == 3 and elsewhere.requests == []
    assert [text.split("错误: ")[1] for text in logs("warning")] == [f"upload failed with status {status}"] * 3


@pytest.mark.parametrize("status", [401, 500, 302])
def test_refusal_logs_its_status_but_not_a_password_in_the_address(vaulton, monkeypatch, upload_server, logs,
                                                                   status):
    settings = dict(upload_server.zel_service_config)
    settings["zel_host"] = settings["zel_host"].replace("http://", "http://uploader:s3cret@")
    monkeypatch.setattr(vaulton, "zel_service_config", settings)
    upload_server.script(*[Reply(status, {"code": status})] * 3)
    assert vaulton._upload_image_via_api(b"img", "kb", "doc") == "-1"
    assert [text.split("错误: ")[1] for text in logs("warning")] == [f"upload failed with status {status}"] * 3
    assert not any("s3cret" in text for text in logs())


def test_no_attempt_at_all(vaulton, upload_server, logs):
    assert vaulton._upload_image_via_api(b"img", "kb", "doc", max_retries=0) == "-1"
    assert upload_server.requests == []
    assert logs("info") == [FAILED_CLOSING.format(0)]


@pytest.mark.parametrize("max_retries", [2.0, "2", None])
def test_attempt_count_that_is_no_whole_number_is_refused(vaulton, upload_server, max_retries):
    with pytest.raises(TypeError):
        vaulton._upload_image_via_api(b"img", "kb", "doc", max_retries)
    assert upload_server.requests == []


@pytest.fixture
def silent_upload_service(upload_server):
    """The upload service accepts the connection and never answers (until the test ends)."""
    release = threading.Event()

    def hang(request):
        release.wait(60)
        return Reply(200, {"data": {"uuid": "too-late"}})

    upload_server.script(hang, hang, hang)
    yield upload_server
    release.set()


def test_silent_service_times_out_each_attempt(vaulton, monkeypatch, silent_upload_service, logs):
    monkeypatch.setattr(vaulton, "image_upload_timeout", 0.2)
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(vaulton._upload_image_via_api(b"img", "kb", "doc")),
                              daemon=True)
    worker.start()
    worker.join(10)
    assert outcome == ["-1"], "the upload hangs on a silent service"
    assert len(silent_upload_service.requests) == 3
    assert all("time limit of 0.2 s" in warning for warning in logs("warning"))


def test_default_time_out_is_bounded(vaulton):
    assert 0 < vaulton.image_upload_timeout <= 120


class Bucket:
    def __init__(self, exists: bool) -> None:
        self.exists, self.made = exists, []

    def bucket_exists(self, name):
        return self.exists

    def make_bucket(self, name):
        self.made.append(name)


@pytest.mark.parametrize("exists, made", [(True, []), (False, ["zel-public"])])
def test_text_chunks_only_check_the_bucket(vaulton, monkeypatch, upload_server, make_chunk, make_node, logs,
                                           exists, made):
    bucket = Bucket(exists)
    monkeypatch.setattr(vaulton, "minio_client", bucket)
    node = make_node()
    chunk = make_chunk(node=node)
    record = {"kb_id": "kb_t", "docs": [chunk], "loader_result": {"docs": [node]}}
    assert vaulton.save_to_minio.invoke(record) is record
    assert bucket.made == made
    assert upload_server.requests == []
    assert "image_url" not in chunk.metadata and "image_url" not in node.metadata
    assert re.fullmatch(r"图片上传完成 - 知识库ID: kb_t, 总图片数: 0, 成功上传: 0, 失败: 0, 总耗时: \d+\.\d\d秒",
                        logs("info")[-1])


def test_image_chunk_with_a_failed_upload(vaulton, upload_server, make_chunk, make_node, image_text, logs):
    node, twin = make_node(), None
    twin = make_node(node_id=node.metadata["node_id"])
    chunk = make_chunk(node=node, doc_content_type="image", doc_file_id="file-9",
                       image=[image_text(b"one"), image_text(b"two"), image_text(b"three")])
    upload_server.script(upload_server.handle, server_error(), server_error(), server_error(), upload_server.handle)
    vaulton.save_to_minio.invoke({"kb_id": "kb_img", "docs": [chunk], "loader_result": {"docs": [node, twin]}})
    first, third = upload_server.uploads
    assert (first.file.content, third.file.content) == (b"one", b"three")
    assert first.fields == {"knowledgeBaseId": "kb_img", "documentId": "file-9"}
    assert chunk.metadata["image_url"] == [first.uuid, third.uuid]
    assert node.metadata["image_url"] is chunk.metadata["image_url"]
    assert "image_url" not in twin.metadata  # only the first matching node
    assert "image" not in chunk.metadata
    assert "开始处理文档 file-9 的 3 张图片" in logs("info")
    assert logs("info")[-1].startswith("图片上传完成 - 知识库ID: kb_img, 总图片数: 3, 成功上传: 2, 失败: 1, 总耗时: ")


def test_image_chunk_without_images_gets_an_empty_list(vaulton, upload_server, make_chunk, make_node):
    node = make_node()
    chunk = make_chunk(node=node, doc_content_type="image", image=[])
    vaulton.save_to_minio.invoke({"kb_id": "kb", "docs": [chunk], "loader_result": {"docs": [node]}})
    assert upload_server.requests == []
    assert chunk.metadata["image_url"] == [] and node.metadata["image_url"] == []
    assert chunk.metadata["image"] == []


# An image chunk with no image text to upload (an earlier run uploaded and removed them):
# (chunk's image_url, node's image_url) before -> after; None: the key is absent.
NOTHING_TO_UPLOAD_CASES = {
    "both hold ids": ((["u1"], ["u1"]), (["u1"], ["u1"])),
    "the node lost its ids": ((["u1"], None), (["u1"], ["u1"])),
    "neither holds any": ((None, None), ([], [])),
    "only the node holds ids": ((None, ["u2"]), ([], ["u2"])),
}


@pytest.mark.parametrize("before, after", NOTHING_TO_UPLOAD_CASES.values(), ids=NOTHING_TO_UPLOAD_CASES.keys())
@pytest.mark.parametrize("images", ["absent", "empty"])
def test_a_chunk_with_nothing_to_upload_keeps_the_ids_it_holds(vaulton, upload_server, make_chunk, make_node,
                                                               before, after, images):
    node = make_node()
    chunk = make_chunk(node=node, doc_content_type="image")
    if images == "empty":
        chunk.metadata["image"] = []
    for doc, ids in zip((chunk, node), before):
        if ids is not None:
            doc.metadata["image_url"] = list(ids)
    vaulton.save_to_minio.invoke({"kb_id": "kb", "docs": [chunk], "loader_result": {"docs": [node]}})
    assert (chunk.metadata["image_url"], node.metadata["image_url"]) == after
    assert upload_server.requests == []


def test_chunk_whose_node_is_missing_keeps_its_identifiers(vaulton, upload_server, make_chunk, image_text):
    chunk = make_chunk(node_id="not-loaded", doc_content_type="image", image=[image_text(b"x")])
    vaulton.save_to_minio.invoke({"kb_id": "kb", "docs": [chunk]})
    assert chunk.metadata["image_url"] == [upload_server.uploads[0].uuid]


def test_invalid_base64_ends_the_step_before_any_image_of_its_chunk_is_sent(vaulton, upload_server, make_chunk,
                                                                             image_text):
    images = [image_text(b"fine"), "abc"]  # the second has wrong padding
    chunk = make_chunk(doc_content_type="image", image=images)
    for _ in range(2):  # a retry sends nothing twice
        with pytest.raises(binascii.Error):
            vaulton.save_to_minio.invoke({"kb_id": "kb", "docs": [chunk]})
        assert chunk.metadata["image"] == images and "image_url" not in chunk.metadata
        assert upload_server.requests == []


def test_missing_upload_settings_fail_at_the_first_image(vaulton, monkeypatch, make_chunk, image_text):
    monkeypatch.setattr(vaulton, "zel_service_config", None)
    with pytest.raises(TypeError):
        vaulton.save_to_minio.invoke({"kb_id": "kb", "docs": [make_chunk(doc_content_type="image",
                                                                         image=[image_text(b"x")])]})


NO_ID = object()  # a node whose metadata has no node_id


@pytest.mark.parametrize("chunk_id, node_ids, found", [
    ("b", ["a", "b", "b"], 1),
    (NO_ID, ["a", NO_ID, NO_ID], 1),
    ("x", ["a", "b"], None),
    (1, ["1", 1.0, 1], 1),  # compared with ==, as 1 == 1.0
    ("1", [1, "1"], 1),
    ("x", ["a", ["not", "hashable"], "x"], 2),
], ids=["first of twins", "no id", "not loaded", "number ids", "text and number", "unhashable id"])
def test_an_image_chunk_finds_the_first_node_with_its_id(vaulton, upload_server, make_chunk, chunk_id, node_ids,
                                                         found):
    from langchain_core.documents import Document

    nodes = [Document(page_content="node", metadata={} if node_id is NO_ID else {"node_id": node_id})
             for node_id in node_ids]
    chunk = make_chunk(doc_content_type="image", image=[], **({} if chunk_id is NO_ID else {"node_id": chunk_id}))
    vaulton.save_to_minio.invoke({"kb_id": "kb", "docs": [chunk], "loader_result": {"docs": nodes}})
    assert [i for i, node in enumerate(nodes) if "image_url" in node.metadata] == ([] if found is None else [found])
