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

// ------------------------------------------------------------------ node reads

py::object scroll(py::handle collection_name, py::handle limit, const py::str& match_form, py::handle operand) {
    const constants& n = names();
    py::dict match;
    match[match_form] = operand;
    py::dict condition;
    condition[n.key] = n.node_id_field;
    condition[n.match] = match;
    py::dict kwargs;
    kwargs[n.collection_name] = collection_name;
    kwargs[n.limit] = limit;
    kwargs[n.scroll_filter] = nested_must(condition);
    return attr(n.client).attr(n.scroll)(**kwargs);
}

py::dict node_record(py::handle point, py::handle payload, py::handle meta) {
    const constants& n = names();
    py::dict record;
    record[n.id] = point.attr(n.id);
    record[n.enabled] = get(meta, n.enabled);
    record[n.page_content] = payload[n.page_content];
    record[n.image_url] = get(meta, n.image_url, py::list());
    record[n.doc_content_type] = get(meta, n.doc_content_type);
    record[n.raw] = point;
    return record;
}

// The points of the reply's first page, or an empty list.
py::object reply_points(py::handle reply) {
    if (!truthy(reply)) return py::list();
    return reply[py::int_(0)];
}

py::object batch_get_nodes(const vrt::call_args& a) {
    const constants& n = names();
    const py::object& node_ids = a[1];
    py::dict records;
    if (py::len(node_ids) == 0) return records;
    const py::object points = reply_points(scroll(a[0], py::int_(2 * py::len(node_ids)), n.any, node_ids));
    for (const py::handle point : points) {
        const py::object payload = point.attr(n.payload);
        const py::object meta = payload[n.metadata];
        const py::object node_id = get(meta, n.node_id);
        if (!truthy(node_id)) continue;
        records[node_id] = node_record(point, payload, meta);
    }
    return records;
}

py::object get_node(const vrt::call_args& a) {
    const constants& n = names();
    const py::object reply = scroll(a[0], py::int_(single_read_limit), n.value, a[1]);
    if (reply.is_none() || py::len(reply) == 0) return py::none();
    const py::object points = reply[py::int_(0)];
    if (!truthy(points)) return py::none();
    const py::object point = points[py::int_(0)];
    const py::object payload = point.attr(n.payload);
    const py::object meta = payload[n.metadata];
    return node_record(point, payload, meta);
}

// ------------------------------------------------------------------ the tree

// The node's child ids, or an empty list when its point, payload or links are missing.
py::list child_ids(py::handle record) {
    const constants& n = names();
    const py::object point = get(record, n.raw);
    if (point.is_none()) return py::list();
    const py::object payload = py::getattr(point, n.payload, py::none());
    if (!truthy(payload)) return py::list();
    const py::object meta = get(payload, n.metadata, py::dict());
    const py::object children = truthy(meta) ? get(meta, n.child_nodes, py::list()) : py::object(py::list());
    if (!py::isinstance<py::list>(children)) return py::list();
    return children;
}

// Breadth-first, in batches of 50, one read per batch: the hit's nodes and all their
// descendants go into the cache.
void prefetch(py::handle collection_name, py::handle initial_ids, py::dict& cache) {
    const py::object batch_read = attr(names().batch_get_nodes);
    py::set seen;
    std::deque<py::object> queue;
    for (const py::handle id : initial_ids) {
        seen.add(id);
        queue.push_back(py::reinterpret_borrow<py::object>(id));
    }
    while (!queue.empty()) {
        const std::size_t size = std::min(prefetch_batch_size, queue.size());
        py::list batch(size);
        for (std::size_t i = 0; i < size; ++i) {
            batch[i] = std::move(queue.front());
            queue.pop_front();
        }
        const py::dict found = batch_read(collection_name, batch);
        cache.attr(names().update)(found);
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
    const constants& n = names();
    const py::object& logger = log.logger;
    const bool debug = log.debug;
    py::object content = get(record, n.page_content, n.empty_text);
    const py::object image_urls = get(record, n.image_url, py::list());
    if (debug) logger.attr(n.debug)(n.text_page_content + py::str(content));
    if (!truthy(content)) return;
    const std::string text = content.cast<std::string>();
    const std::size_t tags = count_image_tags(text);
    if (tags > 0 && py::isinstance<py::list>(image_urls) && py::len(image_urls) > 0) {
        const std::size_t matched = std::min(tags, py::len(image_urls));
        const py::list kept = image_urls[py::slice(0, matched, 1)];
        for (const py::handle url : kept) result.image_urls.append(url);
        if (debug) logger.attr(n.debug)(py::str(vrt::text("matched ", matched, " images: ", py::str(kept))));
        if (matched < tags) content = py::str(keep_image_tags(text, matched));
    } else if (debug) {
        logger.attr(n.debug)(n.text_no_images);
    }
    result.contents.append(content);
}

// Depth-first pre-order from `root` over the cached nodes; every node once, at its first
// position. An explicit stack keeps deep trees off the C stack.
void walk(py::handle root, const py::dict& cache, py::set& processed, walk_result& result, const log_context& log) {
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(root)};
    while (!stack.empty()) {
        const py::object node_id = std::move(stack.back());
        stack.pop_back();
        if (processed.contains(node_id)) continue;
        processed.add(node_id);
        if (!cache.contains(node_id)) continue;
        const py::object record = cache[node_id];
        take_node(record, result, log);
        const py::list children = child_ids(record);
        for (std::size_t i = py::len(children); i-- > 0;) {
            py::object child = children[i];
            if (truthy(child)) stack.push_back(std::move(child));
        }
    }
}

// ------------------------------------------------------------------ one hit

bool qualifies(py::handle next_hop) {
    if (!py::isinstance<py::list>(next_hop) || py::len(next_hop) == 0) return false;
    return truthy(get(next_hop[py::int_(0)], names().point_ids));
}

void rebuild_hit(py::handle doc, std::size_t position, std::size_t count, const log_context& log) {
    const constants& n = names();
    const py::object& logger = log.logger;
    const py::object meta = doc.attr(n.metadata);
    const py::object next_hop = get(meta, n.next_hop);
    const std::string prefix = vrt::text("[Doc ", position, "/", count, "] ");
    logger.attr(n.info)(py::str(prefix + "处理文档 ID: " + vrt::str(get(meta, n.doc_id, n.unknown))));
    if (!qualifies(next_hop)) return;

    const py::object hop = next_hop[py::int_(0)];
    const py::object point_ids = hop[n.point_ids];
    const py::object collection_name = hop[n.collection_name];
    py::dict cache;
    prefetch(collection_name, point_ids, cache);
    py::set processed;
    walk_result collected;
    for (const py::handle point_id : point_ids)
        if (!processed.contains(point_id)) walk(point_id, cache, processed, collected, log);

    // A hit none of whose nodes could be read keeps its own text rather than losing it.
    if (py::len(collected.contents) > 0) doc.attr(n.page_content) = n.line_feed.attr("join")(collected.contents);
    const std::size_t length = py::len(doc.attr(n.page_content));
    std::string done = vrt::text(prefix, "文档处理完成，最终内容长度: ", length, " 字符");
    if (py::len(collected.image_urls) > 0) {
        const py::object existing = get(meta, n.image_url);
        py::list images;
        if (py::isinstance<py::list>(existing) && py::len(existing) > 0)
            for (const py::handle url : existing) images.append(url);
        for (const py::handle url : collected.image_urls) images.append(url);
        meta[n.image_url] = images;
        done += vrt::text("，图片数量: ", py::len(images));
    }
    logger.attr(n.info)(py::str(done));
    if (log.debug) logger.attr(n.debug)(n.text_collected_images + py::str(get(meta, n.image_url)));
}

vrt::task check_paragraphed(vrt::call_args a) {
    const py::object hits = a[0];
    const py::object logger = attr(names().logger);
    const log_context log{logger, truthy(logger.attr(names().is_enabled_for)(debug_level))};
    const std::size_t count = py::len(hits);
    std::size_t position = 0;
    for (const py::handle doc : hits) rebuild_hit(doc, ++position, count, log);
    co_return hits;
}

}  // namespace

void add_paragraph_tree(py::module_ m) {
    using vrt::arg;
    m.attr("_batch_get_document_nodes_from_vs") =
        vrt::function(m, {"_batch_get_document_nodes_from_vs", {arg("collection_name"), arg("node_ids")}},
                      batch_get_nodes);
    m.attr("_get_document_nodes_from_vs") =
        vrt::function(m, {"_get_document_nodes_from_vs", {arg("collection_name"), arg("node_id")}}, get_node);
}

void add_rebuild_step(py::module_ m, constants& c) {
    c.check_paragraphed = vrt::chain(vrt::coroutine_function(m, {"check_paragraphed", {vrt::arg("x")}}, check_paragraphed));
}

}  // namespace retrievers
