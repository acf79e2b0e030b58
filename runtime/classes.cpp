/*
 * Builds Python classes from C++ descriptions and turns annotation texts into Python objects
 * without evaluating them. annotation_reader parses by recursive descent: union_expr calls
 * postfix_expr, which calls atom, and names are looked up in the given namespace and then in
 * builtins. model_class resolves each field's annotation against the module's dict, gathers the
 * class namespace, and calls types.new_class with a callback that copies that namespace in.
 * finish_class and make_property adjust a class after it is built. enum_class calls the Enum
 * functional API, and plain_class calls `type` directly.
 */
#include "classes.hpp"

#include <cctype>
#include <stdexcept>

namespace vrt {
namespace {

// A recursive-descent reader of annotation texts; it looks names up, never evaluates.
class annotation_reader {
public:
    // text_ is a view that must outlive the reader, which holds here because the reader lives only
    // inside resolve_annotation; ns is read as a dict.
    annotation_reader(std::string_view text, py::handle ns) : text_(text), ns_(py::reinterpret_borrow<py::dict>(ns)) {}

    // The whole text must be consumed, so "List[int] x" fails with "unexpected text" at position
    // 10.
    py::object read() {
        py::object result = union_expr();
        skip_space();
        if (pos_ != text_.size()) fail("unexpected text");
        return result;
    }

private:
    // The message quotes the full text and the current offset, e.g. "cannot read annotation
    // 'List[': unexpected end at position 5".
    [[noreturn]] void fail(const std::string& why) const {
        throw py::value_error("cannot read annotation '" + std::string(text_) + "': " + why + " at position " +
                              std::to_string(pos_));
    }

    void skip_space() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }

    // Skips leading whitespace, then consumes `c` only if it is next; on a mismatch pos_ stays
    // after the skipped spaces.
    bool take(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Left-associative: "int | str | None" builds Union[Union[int, str], None], which typing
    // flattens to Union[int, str, None].
    py::object union_expr() {
        py::object left = postfix_expr();
        while (take('|')) {
            py::object right = postfix_expr();
            left = py::module_::import("typing").attr("Union")[py::make_tuple(left, right)];
        }
        return left;
    }

    // Chains attributes and subscripts in any order, e.g. "typing.Dict[str, int].__args__".
    py::object postfix_expr() {
        py::object value = atom();
        for (;;) {
            if (take('.')) {
                value = value.attr(py::str(identifier()));
            } else if (take('[')) {
                py::object key = subscript_args(']');
                value = value[key];
            } else {
                return value;
            }
        }
    }

    // Items up to `close`; one item stands alone, several make a tuple.
    py::object subscript_args(char close) {
        // "Dict[str, int]" gives the key (str, int), "Tuple[int,]" gives (int,) because of the
        // trailing comma, and "X[]" gives an empty tuple.
        py::list items;
        bool trailing_comma = false;
        while (!take(close)) {
            items.append(union_expr());
            trailing_comma = take(',');
            if (!trailing_comma) {
                // An item not followed by a comma must be followed by the closing bracket.
                if (!take(close)) fail(std::string("expected '") + close + "'");
                break;
            }
        }
        if (items.size() == 1 && !trailing_comma) return items[0];
        return py::tuple(items);
    }

    std::string identifier() {
        skip_space();
        const size_t start = pos_;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
            ++pos_;
        if (start == pos_) fail("expected a name");
        return std::string(text_.substr(start, pos_ - start));
    }

    py::object atom() {
        skip_space();
        if (pos_ >= text_.size()) fail("unexpected end");
        const char c = text_[pos_];
        if (c == '\'' || c == '"') return string_literal(c);
        // A leading '-' or digit starts a number, so identifiers reached through atom never begin
        // with a digit.
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') return number();
        if (text_.substr(pos_, 3) == "...") {
            pos_ += 3;
            return py::ellipsis();
        }
        // A bracketed list such as the first argument of "Callable[[int, str], bool]" becomes a
        // Python list; a single item is wrapped as [item].
        if (take('[')) {
            py::object items = subscript_args(']');
            if (py::isinstance<py::tuple>(items)) return py::list(items);
            py::list single;
            single.append(items);
            return single;
        }
        return lookup(identifier());
    }

    // None, True and False are checked first, so the namespace cannot shadow them; then come the
    // namespace and the builtins' dict, and an unknown name raises NameError.
    py::object lookup(const std::string& name) {
        if (name == "None") return py::none();
        if (name == "True") return py::bool_(true);
        if (name == "False") return py::bool_(false);
        py::str key(name);
        if (ns_.contains(key)) return ns_[key];
        py::dict builtins = py::module_::import("builtins").attr("__dict__");
        if (builtins.contains(key)) return builtins[key];
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.c_str());
        throw py::error_already_set();
    }

    // A backslash keeps the next character literally, so 'a\'b' gives a'b and "\n" gives n; no
    // escape sequences are decoded.
    py::object string_literal(char quote) {
        ++pos_;
        std::string value;
        while (pos_ < text_.size() && text_[pos_] != quote) {
            if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
            value += text_[pos_++];
        }
        if (pos_ >= text_.size()) fail("unterminated string");
        ++pos_;
        return py::str(value);
    }

    // Digits and dots are taken together, and any dot makes a float: "-3" gives int -3, while
    // "1.5" gives float 1.5.
    py::object number() {
        const size_t start = pos_;
        if (text_[pos_] == '-') ++pos_;
        bool is_float = false;
        while (pos_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.')) {
            is_float = is_float || text_[pos_] == '.';
            ++pos_;
        }
        const std::string digits(text_.substr(start, pos_ - start));
        if (is_float) return py::float_(std::stod(digits));
        return py::int_(std::stoll(digits));
    }

    std::string_view text_;
    py::dict ns_;
    size_t pos_ = 0;
};

}  // namespace

py::object resolve_annotation(std::string_view text, py::handle ns) { return annotation_reader(text, ns).read(); }

// Field defaults become class attributes only when set. spec.attributes are written after the
// fields, so they replace same-named entries. The namespace is copied in through fill_namespace,
// so the bases' metaclass prepares it.
py::object model_class(py::module_ m, const class_spec& spec) {
    py::tuple bases = spec.bases.empty() ? py::make_tuple(py::module_::import("pydantic").attr("BaseModel"))
                                         : spec.bases;
    py::dict module_ns = m.attr("__dict__");
    py::dict members;
    members["__module__"] = m.attr("__name__");
    members["__qualname__"] = py::str(spec.name);
    if (!spec.doc.empty()) members["__doc__"] = py::str(spec.doc);
    py::dict annotations;
    for (const auto& f : spec.fields) {
        annotations[py::str(f.name)] = resolve_annotation(f.annotation, module_ns);
        if (f.default_value) members[py::str(f.name)] = f.default_value;
    }
    members["__annotations__"] = annotations;
    for (auto item : spec.attributes) members[item.first] = item.second;
    py::cpp_function fill_namespace([members](py::dict ns) { ns.attr("update")(members); });
    return py::module_::import("types").attr("new_class")(py::str(spec.name), bases, py::none(), fill_namespace);
}

// Builds the single base RunnableSerializable[Any, Any].
py::tuple runnable_bases() {
    py::object any = py::module_::import("typing").attr("Any");
    py::object base = py::module_::import("langchain_core.runnables").attr("RunnableSerializable");
    return py::make_tuple(base[py::make_tuple(any, any)]);
}

// abc.update_abstractmethods recomputes __abstractmethods__ from the attributes the class now has.
void finish_class(py::handle cls) { py::module_::import("abc").attr("update_abstractmethods")(cls); }

// The raw function is read from the class's own __dict__, not through attribute lookup, which
// could find a base's property instead; it is then wrapped in `property` and set on the class.
void make_property(py::handle cls, const char* name) {
    py::object getter = cls.attr("__dict__")[name];
    py::setattr(cls, name, py::module_::import("builtins").attr("property")(getter));
}

// The functional API receives (name, value) pairs in a list, which keeps the members in order;
// with no mixin, type=None is passed.
py::object enum_class(py::module_ m, std::string_view name,
                      const std::vector<std::pair<std::string, py::object>>& members, py::object mixin,
                      std::string_view doc) {
    py::list pairs;
    for (const auto& [key, value] : members) pairs.append(py::make_tuple(key, value));
    py::object enum_type = py::module_::import("enum").attr("Enum");
    py::object cls = enum_type(py::str(name), pairs, py::arg("module") = m.attr("__name__"),
                               py::arg("qualname") = py::str(name),
                               py::arg("type") = mixin ? mixin : py::object(py::none()));
    if (!doc.empty()) cls.attr("__doc__") = py::str(doc);
    return cls;
}

// Calls `type(name, bases, attributes)` directly.
py::object plain_class(std::string_view name, py::dict attributes, py::tuple bases) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(py::str(name), bases,
                                                                                       attributes);
}

}  // namespace vrt
