// The paragraph-tree rebuild of vector-store hits: every hit gets back the texts of
// the node it was cut from and of all that node's descendants, in tree order, and the
// images those texts show.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "retrievers.hpp"

namespace retrievers {
namespace {

constexpr std::size_t prefetch_batch_size = 50;
constexpr int single_read_limit = 4;
constexpr std::string_view image_open = "<图片>";
constexpr std::string_view image_close = "</图片>";
constexpr int debug_level = 10;  // logging.DEBUG

const vrt::name metadata{"metadata"}, page_content{"page_content"}, next_hop{"next_hop"}, doc_id{"doc_id"},
    image_url{"image_url"}, point_ids{"point_ids"}, collection_name{"collection_name"}, child_nodes{"child_nodes"},
    node_id{"node_id"}, enabled{"enabled"}, doc_content_type{"doc_content_type"}, id{"id"}, raw{"raw"},
    payload{"payload"}, limit{"limit"}, scroll_filter{"scroll_filter"}, scroll{"scroll"}, update{"update"},
    join{"join"}, is_enabled_for{"isEnabledFor"}, node_id_field{"metadata.node_id"}, unknown{"unknown"},
    line_feed{"\n"};
// log texts
const vrt::name page_content_text{"page content: "},
    no_images_text{"no image tags or no image urls, skip image collection"},
    collected_images_text{"doc.collected_image_urls: "};
const vrt::global client{"client"}, batch_get_nodes{"_batch_get_document_nodes_from_vs"};

py::str as_str(const vrt::name& text) { return py::reinterpret_borrow<py::str>(text.get()); }

// ------------------------------------------------------------------ node reads

py::object scroll_nodes(py::handle collection, py::handle page_limit, const vrt::name& match_form, py::handle operand) {
    py::dict kwargs;
    kwargs[collection_name] = collection;
    kwargs[limit] = page_limit;
    kwargs[scroll_filter] = nested(must, list_of(match_condition(node_id_field, match_form, operand)));
    return client.get().attr(scroll)(**kwargs);
}

py::dict node_record(py::handle point, py::handle body, py::handle meta) {
    py::dict record;
    record[id] = point.attr(id);
    record[enabled] = lookup(meta, enabled);
    record[page_content] = body[page_content];
    record[image_url] = lookup(meta, image_url, py::list());
    record[doc_content_type] = lookup(meta, doc_content_type);
    record[raw] = point;
    return record;
}

// The points of the reply's first page, or an empty list: a reply without a point
// list (None) found no nodes.
py::object reply_points(py::handle reply) {
    if (!truthy(reply)) return py::list();
    py::object points = reply[py::int_(0)];
    if (points.is_none()) return py::list();
    return points;
}

py::object read_nodes(const vrt::call_args& a) {
    const py::object& node_ids = a[1];
    py::dict records;
    if (py::len(node_ids) == 0) return records;
    const py::object points = reply_points(scroll_nodes(a[0], py::int_(2 * py::len(node_ids)), any, node_ids));
    for (const py::handle point : points) {
        const py::object body = point.attr(payload);
        const py::object meta = body[metadata];
        const py::object id_of_node = lookup(meta, node_id);
        if (!truthy(id_of_node)) continue;
        records[id_of_node] = node_record(point, body, meta);  // a later point with the same node id wins
    }
    return records;
}

py::object read_node(const vrt::call_args& a) {
    const py::object reply = scroll_nodes(a[0], py::int_(single_read_limit), value, a[1]);
    if (reply.is_none() || py::len(reply) == 0) return py::none();
    const py::object points = reply[py::int_(0)];
    if (!truthy(points)) return py::none();
    const py::object point = points[py::int_(0)];
    const py::object body = point.attr(payload);
    return node_record(point, body, body[metadata]);
}

// ------------------------------------------------------------------ the tree

// The node's child ids, or an empty list when its point, payload or links are missing.
py::list child_ids(py::handle record) {
    const py::object point = lookup(record, raw);
    if (point.is_none()) return py::list();
    const py::object body = vrt::getattr(point, payload, py::none());
    if (!truthy(body)) return py::list();
    const py::object meta = lookup(body, metadata, py::dict());
    const py::object children = truthy(meta) ? lookup(meta, child_nodes, py::list()) : py::object(py::list());
    if (!py::isinstance<py::list>(children)) return py::list();
    return children;
}

// Breadth-first, in batches of 50, one read per batch: the hit's nodes and all their
// descendants go into the cache.
void prefetch(py::handle collection, py::handle initial_ids, py::dict& cache) {
    const py::object batch_read = batch_get_nodes.get();
    py::set seen;
    std::deque<py::object> queue;
    for (const py::handle initial : initial_ids) {
        seen.add(initial);
        queue.push_back(py::reinterpret_borrow<py::object>(initial));
    }
    while (!queue.empty()) {
        const std::size_t size = std::min(prefetch_batch_size, queue.size());
        py::list batch(size);
        for (std::size_t i = 0; i < size; ++i) {
            batch[i] = std::move(queue.front());
            queue.pop_front();
        }
        const py::dict found = batch_read(collection, batch);
        vrt::call_method(cache, update, found);
        for (const auto item : found) {
            for (const py::handle child : child_ids(item.second)) {
                if (!truthy(child) || seen.contains(child)) continue;
                seen.add(child);
                queue.push_back(py::reinterpret_borrow<py::object>(child));
            }
        }
    }
}

struct walk_result {
    py::list contents;
    py::list image_urls;
};

// What every step of one rebuild logs through.
struct log_context {
    py::object logger;
    bool debug;
};

std::size_t count_image_tags(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(image_open); pos != std::string_view::npos; pos = text.find(image_open, pos)) {
        const std::size_t close = text.find(image_close, pos + image_open.size());
        if (close == std::string_view::npos) break;
        ++count;
        pos = close + image_close.size();
    }
    return count;
}

// The text with its first `kept` image tags and every later one removed.
std::string keep_image_tags(std::string_view text, std::size_t kept) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t pos = text.find(image_open); pos != std::string_view::npos; pos = text.find(image_open, pos)) {
        const std::size_t close = text.find(image_close, pos + image_open.size());
        if (close == std::string_view::npos) break;
        const std::size_t end = close + image_close.size();
        if (kept > 0) {
            --kept;
        } else {
            out.append(text.substr(copied, pos - copied));
            copied = end;
        }
        pos = end;
    }
    out.append(text.substr(copied));
    return out;
}

// One node's own contribution: its text, with only as many image tags as it has image
// identifiers, and those identifiers.
void take_node(py::handle record, walk_result& result, const log_context& log) {
    py::object content = lookup(record, page_content, py::str());
    const py::object image_urls = lookup(record, image_url, py::list());
    if (log.debug) log.logger.attr(debug)(as_str(page_content_text) + py::str(content));
    if (!truthy(content)) return;
    // Text read back from a store may hold a lone surrogate: vrt::str keeps it, and
    // vrt::py_text gives it back unchanged.
    const std::string text = vrt::str(content);
    const std::size_t tags = count_image_tags(text);
    if (tags > 0 && py::isinstance<py::list>(image_urls) && py::len(image_urls) > 0) {
        const std::size_t matched = std::min(tags, py::len(image_urls));
        const py::list kept = image_urls[py::slice(0, matched, 1)];
        for (const py::handle url : kept) result.image_urls.append(url);
        if (log.debug) log.logger.attr(debug)(vrt::py_text(vrt::text("matched ", matched, " images: ", kept)));
        if (matched < tags) content = vrt::py_text(keep_image_tags(text, matched));
    } else if (log.debug) {
        log.logger.attr(debug)(no_images_text);
    }
    result.contents.append(content);
}

// Depth-first pre-order from `root` over the cached nodes; every node once, at its first
// position. An explicit stack keeps deep trees off the C stack.
void walk(py::handle root, const py::dict& cache, py::set& processed, walk_result& result, const log_context& log) {
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(root)};
    while (!stack.empty()) {
        const py::object current = std::move(stack.back());
        stack.pop_back();
        if (processed.contains(current)) continue;
        processed.add(current);
        if (!cache.contains(current)) continue;
        const py::object record = cache[current];
        take_node(record, result, log);
        const py::list children = child_ids(record);
        for (std::size_t i = py::len(children); i-- > 0;) {
            py::object child = children[i];
            if (truthy(child)) stack.push_back(std::move(child));
        }
    }
}

// ------------------------------------------------------------------ one hit

bool qualifies(py::handle hops) {
    if (!py::isinstance<py::list>(hops) || py::len(hops) == 0) return false;
    return truthy(lookup(hops[py::int_(0)], point_ids));
}

void rebuild_hit(py::handle doc, std::size_t position, std::size_t count, const log_context& log) {
    const py::object meta = doc.attr(metadata);
    const py::object hops = lookup(meta, next_hop);
    const std::string prefix = vrt::text("[Doc ", position, "/", count, "] ");
    log.logger.attr(info)(vrt::py_text(prefix + "处理文档 ID: " + vrt::str(lookup(meta, doc_id, unknown))));
    if (!qualifies(hops)) return;

    const py::object hop = hops[py::int_(0)];
    const py::object initial_ids = hop[point_ids];
    const py::object collection = hop[collection_name];
    py::dict cache;
    prefetch(collection, initial_ids, cache);
    py::set processed;
    walk_result collected;
    for (const py::handle point_id : initial_ids)
        if (!processed.contains(point_id)) walk(point_id, cache, processed, collected, log);

    // A hit none of whose nodes could be read keeps its own text rather than losing it.
    if (py::len(collected.contents) > 0) doc.attr(page_content) = vrt::call_method(line_feed, join, collected.contents);
    const std::size_t length = py::len(doc.attr(page_content));
    std::string done = vrt::text(prefix, "文档处理完成，最终内容长度: ", length, " 字符");
    if (py::len(collected.image_urls) > 0) {
        const py::object existing = lookup(meta, image_url);
        py::list images;
        if (py::isinstance<py::list>(existing) && py::len(existing) > 0)
            for (const py::handle url : existing) images.append(url);
        for (const py::handle url : collected.image_urls) images.append(url);
        meta[image_url] = images;
        done += vrt::text("，图片数量: ", py::len(images));
    }
    log.logger.attr(info)(vrt::py_text(done));
    if (log.debug) log.logger.attr(debug)(as_str(collected_images_text) + py::str(lookup(meta, image_url)));
}

// Debug lines cost a text each: they are skipped when the host logger says it drops
// them. A logger that cannot say (the host promises only its four levels) gets them all.
bool logs_debug(py::handle host_logger) {
    py::object enabled_for;
    try {
        enabled_for = host_logger.attr(is_enabled_for);
    } catch (const py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return true;
    }
    return truthy(enabled_for(debug_level));
}

vrt::task check_paragraphed(vrt::call_args a) {
    const py::object hits = a[0];
    const py::object host_logger = logger.get();
    const log_context log{host_logger, logs_debug(host_logger)};
    const std::size_t count = py::len(hits);
    std::size_t position = 0;
    for (const py::handle doc : hits) rebuild_hit(doc, ++position, count, log);
    co_return hits;
}

}  // namespace

void add_paragraph_tree(py::module_ m) {
    using vrt::arg;
    m.attr("_batch_get_document_nodes_from_vs") = vrt::function(
        m, {"_batch_get_document_nodes_from_vs", {arg("collection_name"), arg("node_ids")}}, read_nodes);
    m.attr("_get_document_nodes_from_vs") =
        vrt::function(m, {"_get_document_nodes_from_vs", {arg("collection_name"), arg("node_id")}}, read_node);
}

void add_rebuild_step(py::module_ m) {
    m.attr(check_paragraphed_step.key()) =
        vrt::chain(vrt::coroutine_function(m, {"check_paragraphed", {vrt::arg("x")}}, check_paragraphed));
}

}  // namespace retrievers
