// Loader construction by name: a display name picks a loader class from a fixed
// table; the class comes from the host's loader package or from the loaders this
// module imports, and is built with the fixed arguments of its kind.
#include <string>
#include <string_view>

#include "feedwell.hpp"

namespace feedwell {
namespace {

// One row maps a display name (the key runs and configuration use) to the class name that builds
// it.
struct loader_row {
    const char* display_name;
    const char* class_name;
};

// Two display names map to TessaroPDFLoader, so class names are not unique. The last two rows use
// the class name as their display name.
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

// The loader classes this module imports (module globals, read at call time);
// AsyncHtmlLoader is LangChain's with each load bounded in time and page size (web_loader.cpp).
const vrt::global own_loaders[] = {
    vrt::global{"TextLoader"},   vrt::global{"UnstructuredExcelLoader"}, vrt::global{"BSHTMLLoader"},
    vrt::global{"UnstructuredEmailLoader"}, vrt::global{"CoNLLULoader"}, vrt::global{"JSONLoader"},
    vrt::global{"AsyncHtmlLoader"}, vrt::global{"AsyncChromiumLoader"}, vrt::global{"BeautifulSoupTransformer"},
};
// These are module globals read at call time: loader_types and loader_name_mapping are set by
// add_loader_table, and tessaro_loaders by module.cpp.
const vrt::global loader_name_mapping{"loader_name_mapping"}, loader_types{"loader_types"},
    tessaro_loaders{"tessaro_loaders"}, BeautifulSoupTransformer{"BeautifulSoupTransformer"};
// For JSONLoader, the jq schema "." takes the whole JSON document, and text_content false lets
// non-string values through.
const vrt::name load{"load"}, transform_documents{"transform_documents"}, file_path_kw{"file_path"}, urls_kw{"urls"},
    web_path_kw{"web_path"}, timeout_kw{"timeout"}, jq_schema_kw{"jq_schema"}, text_content_kw{"text_content"},
    autodetect_encoding_kw{"autodetect_encoding"}, json_schema{"."};
const vrt::name loading_message{"file loading, loader name is {}"}, unknown_class{"error loader type for {}"};

constexpr int chromium_timeout = 5000;

// The mapping is built from loader_rows in table order, with display names as keys and class names
// as values.
py::dict build_loader_name_mapping() {
    py::dict mapping;
    for (const loader_row& row : loader_rows) mapping[py::str(row.display_name)] = py::str(row.class_name);
    return mapping;
}

// The host package's class first, then this module's own; NotImplementedError otherwise.
py::object resolve_loader_class(const py::object& class_name) {
    // The host package wins: a class it lists in __all__ is taken from it even when this module
    // also imports one of that name.
    if (vrt::contains(loader_types.get(), class_name)) return py::getattr(tessaro_loaders.get(), class_name);
    // A class named in neither place raises NotImplementedError, naming the class.
    for (const vrt::global& own : own_loaders)
        if (class_name.equal(own.key().get())) return own.get();
    vrt::raise(PyExc_NotImplementedError, vrt::format(unknown_class, class_name));
}

// Web pages: the loaded pages go through a BeautifulSoup transformer made before the loader.
py::object load_web_pages(const py::object& loader_class, const py::dict& kwargs) {
    // Web loaders return raw HTML documents, which the BeautifulSoup transformer's
    // transform_documents then processes.
    const py::object transformer = BeautifulSoupTransformer();
    const py::object docs = vrt::call_method(loader_class(**kwargs), load);
    return vrt::call_method(transformer, transform_documents, docs);
}

py::object load_with(const py::object& loader_class, std::string_view class_name, const py::object& file_path,
                     const py::object& inputs) {
    py::dict kwargs;
    // Both web loaders take their addresses from inputs["urls"] and ignore file_path:
    // AsyncChromiumLoader as urls with a timeout, AsyncHtmlLoader as web_path.
    if (class_name == "AsyncChromiumLoader") {
        kwargs[urls_kw] = inputs[urls_key];
        kwargs[timeout_kw] = chromium_timeout;
        return load_web_pages(loader_class, kwargs);
    }
    if (class_name == "AsyncHtmlLoader") {
        kwargs[web_path_kw] = inputs[urls_key];
        return load_web_pages(loader_class, kwargs);
    }
    // Every other class gets only file_path, except JSONLoader and TextLoader, which get their
    // extra arguments below.
    kwargs[file_path_kw] = file_path;
    if (class_name == "JSONLoader") {
        kwargs[jq_schema_kw] = json_schema;
        kwargs[text_content_kw] = false;
    } else if (class_name == "TextLoader") {
        kwargs[autodetect_encoding_kw] = true;
    }
    return vrt::call_method(loader_class(**kwargs), load);
}

py::object loader(const vrt::call_args& a) {
    const py::object& inputs = a["inputs"];
    const py::object& loader_name = a["loader_name"];
    // The pops take loader_name and file_path out of inputs (changing the caller's mapping), so
    // only the remaining keys, such as urls, stay.
    vrt::call_method(inputs, pop, loader_name_key);
    const py::object file_path = vrt::call_method(inputs, pop, file_path_key);
    vrt::log(info, loading_message, loader_name);
    // loader_name_mapping is a dict, so a display name missing from loader_rows raises KeyError
    // here, before any class is resolved.
    const py::object class_name = loader_name_mapping.get()[loader_name];
    const py::object loader_class = resolve_loader_class(class_name);
    // The class name is converted to text so load_with can compare it against the web, JSON and
    // text class names.
    return load_with(loader_class, vrt::str(class_name), file_path, inputs);
}

}  // namespace

void add_loader_table(py::module_ m) {
    m.attr("loader_name_mapping") = build_loader_name_mapping();
    // tessaro_loaders must already be imported (module.cpp's import_host_names); its __all__
    // decides which classes resolve to the host package.
    m.attr("loader_types") = py::list(m.attr("tessaro_loaders").attr("__all__"));
    m.attr("loader") = vrt::function(m, {"loader", {vrt::arg("inputs"), vrt::annotated(vrt::arg("loader_name"), "str")},
                                         "Loads the file or web pages of `inputs` with the loader class whose "
                                         "display name is `loader_name`; the documents."},
                                     loader);
}

}  // namespace feedwell
