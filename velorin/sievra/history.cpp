// The conversation history as the transcript the prompt shows: the last rounds
// (two messages each), one line per human or ai message, two per uploaded file.
#include "sievra.hpp"

namespace velorin::sievra {
namespace {

const vrt::name role_key{"role"}, content_key{"content"}, human{"human"}, ai{"ai"}, file{"file"};
const vrt::name human_says{"用户："}, ai_says{"助手："}, file_uploaded_open{"用户：我上传了一个文件《"},
    file_uploaded_close{"》。"}, file_acknowledged{"助手：好的。"};
const vrt::name line_break{"\n"}, join{"join"};
const vrt::global ConversationHistory{"ConversationHistory"}, dict_type{"dict"};

// A plain mapping is validated into a conversation turn; a record is used as it is.
py::object conversation_turn(py::handle item) {
    if (!vrt::is_exact(item, dict_type.get())) return py::reinterpret_borrow<py::object>(item);
    return ConversationHistory(**py::reinterpret_borrow<py::dict>(item));
}

py::object text_of(py::handle value) { return py::str(value); }

void add_lines(py::list& lines, py::handle message) {
    const py::object turn = conversation_turn(message);
    const py::object role = turn.attr(role_key);
    const py::object content = turn.attr(content_key);
    if (role.equal(human)) {
        lines.append(py::str(human_says) + text_of(content));
    } else if (role.equal(ai)) {
        lines.append(py::str(ai_says) + text_of(content));
    } else if (role.equal(file)) {
        lines.append(py::str(file_uploaded_open) + text_of(content) + py::str(file_uploaded_close));
        lines.append(file_acknowledged);
    }
}

// The slice starts 2·N from the end: N = 0 keeps everything, a negative N drops the
// first 2·|N| messages.
py::object format_history(py::handle history, py::handle rounds) {
    const py::object start = py::int_(-2) * py::reinterpret_borrow<py::object>(rounds);
    const py::object kept = history[py::slice(start, py::none(), py::none())];
    py::list lines;
    for (const py::handle message : kept) add_lines(lines, message);
    return vrt::call_method(line_break, join, lines);
}

}  // namespace

void add_format_history(py::module_ m) {
    m.attr("format_history") = vrt::function(
        m,
        {"format_history", {vrt::arg("history"), vrt::arg("multi_round_num")},
         "The last `multi_round_num` rounds of `history` as transcript lines."},
        [](const vrt::call_args& a) { return format_history(a[0], a[1]); });
}

}  // namespace velorin::sievra
