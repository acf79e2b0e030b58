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
// A redirect is not followed (it would carry the token elsewhere), so it fails the attempt as an error does.
constexpr int first_unaccepted_status = 300;
// An upload attempt not done within this many seconds (connecting, sending, the whole
// reply) counts as failed.
constexpr double default_image_upload_timeout = 30.0;
// The reply holds an identifier: an attempt whose reply is larger counts as failed.
constexpr long long default_max_reply_bytes = 1024 * 1024;

const vrt::name data_key{"data"}, uuid_key{"uuid"}, zel_host_key{"zel_host"},
    upload_path_key{"extractor-files-upload"}, default_token_key{"default_token"}, image_key{"image"},
    image_type{"image"}, failed_upload_text{failed_upload}, unknown_document{"unknown"}, pop_method{"pop"},
    time_function{"time"};
// Names of the upload request, its form and its reply.
const vrt::name post_method{"POST"}, json_method{"json"}, status_code_attr{"status_code"}, http_error_attr{"HTTPError"},
    kb_id_field{"knowledgeBaseId"}, doc_id_field{"documentId"}, file_field{"file"}, data_keyword{"data"},
    files_keyword{"files"}, headers_keyword{"headers"}, image_file_name_text{image_file_name},
    image_content_type_text{image_content_type};
const vrt::global zel_service_config{"zel_service_config"}, upload_image_via_api_fn{"_upload_image_via_api"},
    b64decode{"b64decode"}, time_module{"time"}, minio_client{"minio_client"}, requests_module{"requests"},
    image_upload_timeout{"image_upload_timeout"}, image_upload_max_reply_bytes{"image_upload_max_reply_bytes"};

// The identifier in a reply: `data.uuid`, or None when the reply carries none.
py::object uuid_of(py::handle reply) {
    if (!py::isinstance<py::dict>(reply)) vrt::raise(PyExc_TypeError, vrt::text("upload reply is not a JSON object: ", reply));
    const py::object data = get(reply, data_key, py::dict());
    if (!py::isinstance<py::dict>(data)) vrt::raise(PyExc_TypeError, vrt::text("upload reply data is not a JSON object: ", data));
    const py::object uuid = get(data, uuid_key);
    return truthy(uuid) ? uuid : py::none();
}

// The request every attempt of one upload sends: the same address, form, header and
// complete image.
struct upload_request {
    py::str url;
    py::dict options;  // the request's own keywords: its form, file and header
};

upload_request prepare_upload(py::handle image_bytes, py::handle kb_id, py::handle doc_id) {
    const py::object settings = zel_service_config.get();
    upload_request request;
    request.url = vrt::py_text(vrt::str(settings[zel_host_key]) + vrt::str(settings[upload_path_key]));
    const py::object api_key = settings[default_token_key];
    py::dict form;
    form[kb_id_field] = py::str(kb_id);
    form[doc_id_field] = py::str(doc_id);
    py::dict headers;
    vrt::http::add_credentials(headers, py::none(), api_key);
    py::dict files;
    files[file_field] = py::make_tuple(image_file_name_text.get(), image_bytes, image_content_type_text.get());
    request.options[data_keyword] = form;
    request.options[files_keyword] = files;
    request.options[headers_keyword] = headers;
    return request;
}

// One attempt: the identifier, None for a reply without one; raises on any failure, an
// attempt past its time or reply size limit included.
py::object attempt_upload(const upload_request& request) {
    const py::object requests = requests_module.get();
    const py::object response = vrt::http::send(post_method, request.url, request.options,
                                                {image_upload_timeout.get(), image_upload_max_reply_bytes.get()},
                                                "the image upload service (zel_host)");
    // The status alone: the client's own error text repeats the address, with any password in it.
    const py::object status = response.attr(status_code_attr);
    if (status.cast<long>() >= first_unaccepted_status) {
        vrt::raise(requests.attr(http_error_attr), vrt::text("upload failed with status ", status));
    }
    const py::object reply = vrt::call_method(response, json_method);
    vrt::log("info", vrt::text("json_response: ", reply));
    return uuid_of(reply);
}

// The number of attempts; anything but an integer is refused, as range() refuses it.
long attempt_count(py::handle max_retries) {
    if (!py::isinstance<py::int_>(max_retries))
        vrt::raise(PyExc_TypeError, vrt::text("max_retries must be an integer, not ",
                                              py::type::of(max_retries).attr("__name__")));
    return max_retries.cast<long>();
}

py::object upload_image_via_api(const vrt::call_args& a) {
    const upload_request request = prepare_upload(a["image_bytes"], a["kb_id"], a["doc_id"]);
    const long max_retries = attempt_count(a["max_retries"]);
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
    const py::object minio = minio_client.get();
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
    const py::object images = get(meta, image_key);
    if (!truthy(images)) return url_list;
    const long count = static_cast<long>(py::len(images));
    counts.total += count;
    vrt::log("info", vrt::text("开始处理文档 ", get(meta, keys::doc_file_id, unknown_document), " 的 ", count, " 张图片"));
    // Every image is decoded before the first is uploaded: a text that cannot be ends the
    // step before any of the chunk's images is sent, so a retry sends none of them twice.
    const py::object decode = b64decode.get();
    py::list decoded;
    for (const py::handle image : images) decoded.append(decode(image));
    const py::object upload = upload_image_via_api_fn.get();
    const py::object kb_id = x[keys::kb_id];
    const py::object doc_id = get(meta, keys::doc_file_id);
    for (const py::handle image_bytes : decoded) {
        const py::object uuid = upload(image_bytes, py::arg("kb_id") = kb_id, py::arg("doc_id") = doc_id);
        vrt::log("debug", vrt::text("==========> get uuid: ", uuid));
        if (!uuid.is_none() && !uuid.equal(failed_upload_text)) {
            url_list.append(uuid);
            ++counts.succeeded;
        } else {
            ++counts.failed;
        }
    }
    vrt::call_method(meta, pop_method, image_key);
    return url_list;
}

// The loaded nodes by node id, for finding a chunk's node: the first node of each id
// (a node with an empty metadata mapping counts as one without an id), indexed at the
// first search. The index holds texts and None only; with any other id, or a chunk
// whose id is something else, nodes are compared one by one with `==` as always.
class node_index {
public:
    explicit node_index(py::handle nodes) : nodes_(py::reinterpret_borrow<py::object>(nodes)) {}

    // The first node whose node_id equals `node_id` (two absent ids are equal), or None.
    py::object find(py::handle node_id) {
        if (!built_) build();
        if (usable_ && indexable(node_id)) return vrt::get_item(by_id_, node_id);
        for (const py::handle node : nodes_)
            if (id_of(node).equal(node_id)) return py::reinterpret_borrow<py::object>(node);
        return py::none();
    }

private:
    static py::object id_of(py::handle node) {
        const py::object meta = metadata(node);
        return truthy(meta) ? get(meta, keys::node_id) : py::none();
    }
    static bool indexable(py::handle id) { return id.is_none() || vrt::is_exact_str(id); }

    void build() {
        built_ = true;
        for (const py::handle node : nodes_) {
            const py::object node_id = id_of(node);
            if (!indexable(node_id)) {
                usable_ = false;
                return;
            }
            if (!by_id_.contains(node_id)) by_id_[node_id] = node;
        }
    }

    py::object nodes_;
    py::dict by_id_;
    bool built_ = false;
    bool usable_ = true;
};

// A chunk with no image text to upload keeps the identifiers it holds: a second run over
// the same record finds the texts an earlier run uploaded and removed. A chunk (or node)
// that holds none gets an empty list, the node the chunk's list.
void keep_identifiers(py::handle meta, py::handle node) {
    py::object url_list = get(meta, keys::image_url);
    if (url_list.is_none()) {
        url_list = py::list();
        meta[keys::image_url] = url_list;
    }
    if (node.is_none()) return;
    const py::object node_meta = metadata(node);
    if (get(node_meta, keys::image_url).is_none()) node_meta[keys::image_url] = url_list;
}

py::object save_to_minio_step(const vrt::call_args& a) {
    const py::object& x = a["x"];
    const py::object clock = time_module.get().attr(time_function);
    const double started = clock().cast<double>();
    ensure_bucket();
    upload_counts counts;
    const py::object nodes = get(get(x, keys::loader_result, py::dict()), keys::docs, py::list());
    node_index nodes_by_id(nodes);
    for (const py::handle chunk : x[keys::docs]) {
        const py::object meta = metadata(chunk);
        if (!get(meta, keys::doc_content_type).equal(image_type)) continue;
        if (!truthy(get(meta, image_key))) {
            keep_identifiers(meta, nodes_by_id.find(get(meta, keys::node_id)));
            continue;
        }
        const py::list url_list = upload_chunk_images(x, meta, counts);
        const py::object node = nodes_by_id.find(get(meta, keys::node_id));
        meta[keys::image_url] = url_list;
        // A chunk whose node is not among the loaded nodes keeps its identifiers alone.
        if (!node.is_none()) metadata(node)[keys::image_url] = url_list;
    }
    const double total_time = clock().cast<double>() - started;
    vrt::log("info", vrt::text("图片上传完成 - 知识库ID: ", py::object(x[keys::kb_id]), ", 总图片数: ", counts.total,
                               ", 成功上传: ", counts.succeeded, ", 失败: ", counts.failed, ", 总耗时: ",
                               py::str("{:.2f}").format(total_time), "秒"));
    return x;
}

}  // namespace

void add_image_upload(py::module_ m) {
    m.attr("image_upload_timeout") = default_image_upload_timeout;
    m.attr("image_upload_max_reply_bytes") = py::int_(default_max_reply_bytes);
    m.attr("ResponseTooLarge") = vrt::http::response_too_large();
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
    vrt::documented(m.attr("save_to_minio"),
                    "Uploads the images of a document's image chunks to the platform's file-upload service. Takes "
                    "the host's ingestion record (kb_id, docs, loader_result); each chunk whose doc_content_type is "
                    "an image gets in its metadata \"image_url\", the uploaded files' identifiers (\"-1\" for an "
                    "upload that failed after its attempts), and so does its paragraph node. Returns the record. "
                    "A failed upload is logged and counted, not raised.");
}

}  // namespace vaulton
