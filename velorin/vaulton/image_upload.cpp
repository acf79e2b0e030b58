// Image upload: the images of image chunks go to the platform's file-upload
// service; their identifiers are recorded on the chunk and on its paragraph node.
#include <string>

#include "vaulton.hpp"

namespace vaulton {
namespace {

constexpr const char* bucket_name = "zel-public";
constexpr const char* image_file_name = "image.png";
constexpr const char* image_content_type = "image/png";
constexpr const char* failed_upload = "-1";
constexpr int default_attempts = 3;
constexpr int first_error_status = 400;
// An upload attempt that gets no answer within this many seconds counts as failed.
constexpr double default_image_upload_timeout = 30.0;

// The identifier in a reply: `data.uuid`, or None when the reply carries none.
py::object uuid_of(py::handle reply) {
    if (!py::isinstance<py::dict>(reply)) vrt::raise(PyExc_TypeError, vrt::text("upload reply is not a JSON object: ", reply));
    const py::object data = get(reply, "data", py::dict());
    if (!py::isinstance<py::dict>(data)) vrt::raise(PyExc_TypeError, vrt::text("upload reply data is not a JSON object: ", data));
    const py::object uuid = get(data, "uuid");
    return truthy(uuid) ? uuid : py::none();
}

struct upload_request {
    std::string url;
    py::dict form;
    py::dict headers;
    py::object image;
};

upload_request prepare_upload(py::handle image_bytes, py::handle kb_id, py::handle doc_id) {
    const py::object settings = vrt::module_attr("zel_service_config");
    upload_request request;
    request.url = vrt::str(settings["zel_host"]) + vrt::str(settings["extractor-files-upload"]);
    const py::object api_key = settings["default_token"];
    request.form["knowledgeBaseId"] = py::str(kb_id);
    request.form["documentId"] = py::str(doc_id);
    request.headers["zel-api-key"] = api_key;
    request.image = py::reinterpret_borrow<py::object>(image_bytes);
    return request;
}

// One attempt: the identifier, None for a reply without one; raises on any failure.
py::object attempt_upload(const upload_request& request) {
    py::dict files;
    files["file"] = py::make_tuple(image_file_name, request.image, image_content_type);
    const py::object requests = vrt::module_attr("requests");
    const py::object response = requests.attr("post")(
        request.url, py::arg("data") = request.form, py::arg("files") = files, py::arg("headers") = request.headers,
        py::arg("verify") = true, py::arg("timeout") = vrt::module_attr("image_upload_timeout"));
    if (response.attr("status_code").cast<long>() >= first_error_status) {
        response.attr("raise_for_status")();
        vrt::raise(requests.attr("HTTPError"), vrt::text("upload failed with status ", response.attr("status_code")));
    }
    const py::object reply = response.attr("json")();
    vrt::log("info", vrt::text("json_response: ", reply));
    return uuid_of(reply);
}

py::object upload_image_via_api(const vrt::call_args& a) {
    const upload_request request = prepare_upload(a["image_bytes"], a["kb_id"], a["doc_id"]);
    const long max_retries = a["max_retries"].cast<long>();
    for (long attempt = 1; attempt <= max_retries; ++attempt) {
        try {
            vrt::log("info", vrt::text("尝试上传图片，第 ", attempt, " 次，kb_id: ", a["kb_id"], ", doc_id: ", a["doc_id"]));
            const py::object uuid = attempt_upload(request);
            if (!uuid.is_none()) {
                vrt::log("info", vrt::text("图片上传成功，uuid: ", uuid));
                return uuid;
            }
            vrt::log("warning", vrt::text("API响应中未找到uuid，第 ", attempt, " 次尝试"));
        } catch (py::error_already_set& e) {
            if (!vrt::is_exception(e)) throw;
            vrt::log("warning", vrt::text("图片上传失败，第 ", attempt, " 次尝试，错误: ", error_text(e)));
            if (attempt == max_retries) {
                vrt::log("error", vrt::text("图片上传失败，已重试 ", max_retries, " 次，返回-1"));
                return py::str(failed_upload);
            }
        }
    }
    vrt::log("info", vrt::text("图片上传失败，已重试 ", max_retries, " 次，返回-1"));
    return py::str(failed_upload);
}

void ensure_bucket() {
    const py::object minio = vrt::module_attr("minio_client");
    if (!truthy(minio.attr("bucket_exists")(bucket_name))) minio.attr("make_bucket")(bucket_name);
}

struct upload_counts {
    long total = 0;
    long succeeded = 0;
    long failed = 0;
};

// Uploads the chunk's images in order; the identifiers of those that succeeded.
py::list upload_chunk_images(py::handle x, py::handle meta, upload_counts& counts) {
    py::list url_list;
    const py::object images = get(meta, "image");
    if (!truthy(images)) return url_list;
    const long count = static_cast<long>(py::len(images));
    counts.total += count;
    vrt::log("info", vrt::text("开始处理文档 ", get(meta, "doc_file_id", py::str("unknown")), " 的 ", count, " 张图片"));
    const py::object b64decode = py::module_::import("base64").attr("b64decode");
    const py::object upload = vrt::module_attr("_upload_image_via_api");
    for (const py::handle image : images) {
        const py::object image_bytes = b64decode(image);
        const py::object uuid = upload(image_bytes, py::arg("kb_id") = x["kb_id"],
                                       py::arg("doc_id") = get(meta, "doc_file_id"));
        vrt::log("debug", vrt::text("==========> get uuid: ", uuid));
        if (!uuid.is_none() && !uuid.equal(py::str(failed_upload))) {
            url_list.append(uuid);
            ++counts.succeeded;
        } else {
            ++counts.failed;
        }
    }
    meta.attr("pop")("image");
    return url_list;
}

// The first node whose node_id equals the chunk's (two absent ids are equal).
py::object matching_node(py::handle nodes, py::handle node_id) {
    for (const py::handle node : nodes) {
        const py::object meta = metadata(node);
        const py::object node_node_id = truthy(meta) ? get(meta, "node_id") : py::none();
        if (node_node_id.equal(node_id)) return py::reinterpret_borrow<py::object>(node);
    }
    return py::none();
}

py::object save_to_minio_step(const vrt::call_args& a) {
    const py::object& x = a["x"];
    const py::object time = py::module_::import("time").attr("time");
    const double started = time().cast<double>();
    ensure_bucket();
    upload_counts counts;
    const py::object nodes = get(get(x, "loader_result", py::dict()), "docs", py::list());
    for (const py::handle chunk : x["docs"]) {
        const py::object meta = metadata(chunk);
        if (!get(meta, "doc_content_type").equal(py::str("image"))) continue;
        const py::list url_list = upload_chunk_images(x, meta, counts);
        const py::object node = matching_node(nodes, get(meta, "node_id"));
        meta["image_url"] = url_list;
        // A chunk whose node is not among the loaded nodes keeps its identifiers alone.
        if (!node.is_none()) metadata(node)["image_url"] = url_list;
    }
    const double total_time = time().cast<double>() - started;
    vrt::log("info", vrt::text("图片上传完成 - 知识库ID: ", py::object(x["kb_id"]), ", 总图片数: ", counts.total,
                               ", 成功上传: ", counts.succeeded, ", 失败: ", counts.failed, ", 总耗时: ",
                               py::str("{:.2f}").format(total_time), "秒"));
    return x;
}

}  // namespace

void add_image_upload(py::module_ m) {
    m.attr("image_upload_timeout") = default_image_upload_timeout;
    m.attr("_upload_image_via_api") = vrt::function(
        m,
        {"_upload_image_via_api",
         {vrt::annotated(vrt::arg("image_bytes"), "bytes"), vrt::annotated(vrt::arg("kb_id"), "str"),
          vrt::annotated(vrt::arg("doc_id"), "str"),
          vrt::annotated(vrt::arg("max_retries", py::int_(default_attempts)), "int")}},
        upload_image_via_api);
    m.attr("_save_to_minio") = vrt::function(m, {"_save_to_minio", {vrt::arg("x")}}, save_to_minio_step);
    m.attr("save_to_minio") =
        py::module_::import("langchain_core.runnables").attr("RunnableLambda")(m.attr("_save_to_minio"));
}

}  // namespace vaulton
