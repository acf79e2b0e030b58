// Loader construction by name: a display name picks a loader class from a fixed
// table; the class comes from the host's loader package or from the loaders this
// module imports, and is built with the fixed arguments of its kind.
#include <string>
#include <string_view>

#include "feedwell.hpp"

namespace feedwell {
namespace {

struct loader_row {
    const char* display_name;
    const char* class_name;
};

constexpr loader_row loader_rows[] = {
    {"通用md(txt)解析器", "TextLoader"},
    {"通用pdf解析器", "TessaroGeneralPDFLoader"},
    {"pdf解析器(图片、表格增强版)", "TessaroPDFLoader"},
    {"通用docx(doc)解析器", "TessaroDocLoader"},
    {"docx(doc)增强解析器", "TessaroDocxLoader"},
    {"通用pptx(ppt)解析器", "TessaroPPTLoader"},
    {"通用pptx(ppt)全文本解析器", "TessaroPPTLoaderEntiro"},
    {"docx(doc)图文混合解析器", "TessaroDocMixedLoader"},
    {"pptx(ppt)图文混合解析器", "TessaroPPTMixedLoader"},
    {"通用xlsx(xls)解析器", "UnstructuredExcelLoader"},
    {"xlsx解析器表格增强版", "TessaroXlsxLoader"},
    {"通用csv解析器", "TessaroCSVLoader"},
    {"通用html解析器", "BSHTMLLoader"},
    {"通用eml解析器", "UnstructuredEmailLoader"},
    {"通用conllu解析器", "CoNLLULoader"},
    {"通用json解析器", "JSONLoader"},
    {"Morvikpdf解析器", "MorvikPdfLoader"},
    {"表格识别pdf解析器", "TessaroPDFLoader"},
    {"通用图片解析器", "TessaroImageLoader"},
    {"AsyncChromiumLoader", "AsyncChromiumLoader"},
    {"AsyncHtmlLoader", "AsyncHtmlLoader"},
};

// The loader classes this module imports (module attributes, read at call time).
constexpr std::string_view own_loader_names[] = {
    "TextLoader",  "UnstructuredExcelLoader", "BSHTMLLoader",        "UnstructuredEmailLoader",  "CoNLLULoader",
    "JSONLoader",  "AsyncHtmlLoader",         "AsyncChromiumLoader", "BeautifulSoupTransformer",
};

constexpr int chromium_timeout = 5000;
constexpr const char* json_schema = ".";

py::dict build_loader_name_mapping() {
    py::dict mapping;
    for (const loader_row& row : loader_rows) mapping[py::str(row.display_name)] = py::str(row.class_name);
    return mapping;
}

bool is_own_loader(std::string_view class_name) {
    for (std::string_view name : own_loader_names)
        if (name == class_name) return true;
    return false;
}

// The host package's class first, then this module's own; NotImplementedError otherwise.
py::object resolve_loader_class(const py::object& class_name) {
    if (vrt::module_attr("loader_types").contains(class_name))
        return vrt::module_attr("tessaro_loaders").attr(class_name);
    const std::string name = py::str(class_name);
    if (is_own_loader(name)) return vrt::module_attr(name.c_str());
    vrt::raise(PyExc_NotImplementedError, "error loader type for " + name);
}

// Web pages: the loaded pages go through a BeautifulSoup transformer made before the loader.
py::object load_web_pages(const py::object& loader_class, py::dict kwargs) {
    const py::object transformer = vrt::module_attr("BeautifulSoupTransformer")();
    const py::object docs = loader_class(**kwargs).attr("load")();
    return transformer.attr("transform_documents")(docs);
}

py::object load_with(const py::object& loader_class, const std::string& class_name, const py::object& file_path,
                     const py::object& inputs) {
    py::dict kwargs;
    if (class_name == "AsyncChromiumLoader") {
        kwargs["urls"] = inputs["urls"];
        kwargs["timeout"] = chromium_timeout;
        return load_web_pages(loader_class, kwargs);
    }
    if (class_name == "AsyncHtmlLoader") {
        kwargs["web_path"] = inputs["urls"];
        return load_web_pages(loader_class, kwargs);
    }
    kwargs["file_path"] = file_path;
    if (class_name == "JSONLoader") {
        kwargs["jq_schema"] = json_schema;
        kwargs["text_content"] = false;
    } else if (class_name == "TextLoader") {
        kwargs["autodetect_encoding"] = true;
    }
    return loader_class(**kwargs).attr("load")();
}

py::object loader(const vrt::call_args& a) {
    const py::object& inputs = a["inputs"];
    const py::object& loader_name = a["loader_name"];
    inputs.attr("pop")("loader_name");
    const py::object file_path = inputs.attr("pop")("file_path");
    vrt::log("info", vrt::text("file loading, loader name is ", loader_name));
    const py::object class_name = vrt::module_attr("loader_name_mapping")[loader_name];
    const py::object loader_class = resolve_loader_class(class_name);
    return load_with(loader_class, py::str(class_name), file_path, inputs);
}

}  // namespace

void add_loader_table(py::module_ m) {
    m.attr("loader_name_mapping") = build_loader_name_mapping();
    m.attr("loader_types") = py::list(m.attr("tessaro_loaders").attr("__all__"));
    m.attr("loader") = vrt::function(m, {"loader", {vrt::arg("inputs"), vrt::annotated(vrt::arg("loader_name"), "str")}},
                                     loader);
}

}  // namespace feedwell
