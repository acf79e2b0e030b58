// Data sources, databases and tables as the host keeps them in Redis, assembled into
// the database list and the table metadata map the other steps work from.
#include "tabrix.hpp"

namespace tabrix {
namespace {

// The host's Redis hashes, each holding records by id: a data source lists its database ids, and a
// database lists its table ids.
const vrt::name data_sources_hash{"data_srcs"}, databases_hash{"dbs"}, tables_hash{"tables"};
const vrt::name db_ids{"db_ids"}, dbs_key{"dbs"}, table_ids{"table_ids"}, tables_key{"tables"}, db_name{"db_name"},
    data_src_id{"data_src_id"}, data_src_name{"data_src_name"}, data_src_type{"data_src_type"};
const vrt::name table_name{"table_name"}, table_business_def{"table_business_def"}, fields_key{"fields"},
    enabled_key{"enabled"}, name_key{"name"}, business_def{"business_def"}, field_id{"field_id"},
    agent_id_binding_field{"agent_id_binding_field"}, table_binding_prompts{"table_binding_prompts"};
const vrt::name data_src_data{"data_src_data"}, dbs_meta_info{"dbs_meta_info"}, metadata{"metadata"},
    databases_schema{"databases_schema"}, get_method{"get"}, keys_method{"keys"};
// A field counts as enabled only when its enabled value equals the text "true"; a boolean True
// does not equal it, so such a field is left out.
const vrt::name enabled_flag{"true"}, default_engine{"mysql"}, empty_text{""}, dot{"."};
// The key text `reget_data_source_id` compares with when no table metadata is given.
const vrt::name missing_tables_key{"error"};
const vrt::global get_redis_data{"get_redis_data"};

// One stored record; a missing or false one ends the call with DBInfoError.
py::object required_record(const vrt::name& hash, py::handle id) {
    // Any false record counts as missing, so an empty record stops the call just as an absent one
    // does.
    py::object record = get_redis_data(hash, id);
    if (!truthy(record)) raise_host("DBInfoError");
    return record;
}

py::object assemble_data_source(py::handle data_source_id) {
    // The records are filled in place: dbs is replaced by a new list and each database gets a new
    // tables list, attached before they are filled. One missing database or table record raises
    // DBInfoError, so no partial source is returned.
    py::object data_source = required_record(data_sources_hash, data_source_id);
    py::list databases;
    data_source[dbs_key] = databases;
    for (const py::handle db_id : get(data_source, db_ids, py::list())) {
        py::object database = required_record(databases_hash, db_id);
        py::list tables;
        database[tables_key] = tables;
        for (const py::handle table_id : get(database, table_ids, py::list()))
            tables.append(required_record(tables_hash, table_id));
        databases.append(database);
    }
    return data_source;
}

py::object get_data_srcs_info(const vrt::call_args& a) { return assemble_data_source(a["data_source_id"]); }

py::object get_dbs_meta_info(const vrt::call_args& a) {
    // The result is one flat list, in the order of the given ids and then of each source's db_ids.
    // Each database is tagged with its source's id, name and type, which reget_data_source_id
    // later reads back.
    py::list databases;
    for (const py::handle data_source_id : a["data_source_id_list"]) {
        const py::object data_source = assemble_data_source(data_source_id);
        for (const py::handle database : data_source[dbs_key]) {
            database[data_src_id] = data_source_id;
            database[data_src_name] = get(data_source, data_src_name);
            database[data_src_type] = get(data_source, data_src_type);
            databases.append(database);
        }
    }
    return databases;
}

// The first listed binding field id. A record may hold a single id instead of a list.
py::object first_binding_id(py::handle binding) {
    // A list [7, 9] gives 7, a bare 7 gives 7, and an empty list gives an empty handle, which
    // table_entry tests before looking the id up.
    if (py::isinstance<py::list>(binding) || py::isinstance<py::tuple>(binding))
        return py::len(binding) > 0 ? py::reinterpret_borrow<py::object>(binding[py::int_(0)]) : py::object();
    return py::reinterpret_borrow<py::object>(binding);
}

// Why the binding field `id` gives the table no agent column: it has no name, it is
// not enabled, or no field of the table has that id.
std::string unusable_binding(py::handle table, py::handle id, const py::dict& names_by_id) {
    // This is reached only after the id's lookup gave a false name. names_by_id holds enabled
    // fields only, so an id found there has an empty name; an id found by scanning every field,
    // enabled or not, belongs to a disabled field.
    if (names_by_id.contains(id)) return vrt::text("its binding field id ", id, " has no name");
    for (const py::handle field : table[fields_key])
        if (get(field, field_id).equal(id))
            return vrt::text("its binding field ", get(field, name_key), " is not enabled");
    return vrt::text("its binding field id ", id, " names none of its fields");
}

// [definition, field map, agent field name, binding prompts]; an empty field map when
// the table has no usable field. `unbound` says why a binding field gives no name.
py::list table_entry(py::handle table, std::string& unbound) {
    // The business definition is used when the table has that key, even if it is empty; otherwise
    // the table's name is used.
    const py::object definition =
        vrt::contains(table, table_business_def) ? table[table_business_def] : get(table, table_name);
    py::dict fields;
    py::dict names_by_id;
    // Disabled fields go into neither map: fields maps name to business definition, and
    // names_by_id maps field id to name for the binding lookup. A later field with the same name
    // or id overwrites the earlier one.
    for (const py::handle field : table[fields_key]) {
        if (!py::object(field[enabled_key]).equal(enabled_flag.get())) continue;
        const py::object name = field[name_key];
        fields[name] = field[business_def];
        names_by_id[field[field_id]] = name;
    }
    py::object agent_field = py::reinterpret_borrow<py::object>(empty_text.get());
    const py::object binding = get(table, agent_id_binding_field);
    // A false binding (none, or an empty list) leaves the agent field empty with no reason; only a
    // binding whose first id gives no enabled, named field records why in unbound.
    if (truthy(binding)) {
        const py::object first = first_binding_id(binding);
        if (first) agent_field = vrt::call_method(names_by_id, get_method, first, empty_text);
        if (first && !truthy(agent_field)) unbound = unusable_binding(table, first, names_by_id);
    }
    py::object prompts = get(table, table_binding_prompts);
    if (!truthy(prompts)) prompts = py::list();
    // The order is fixed: agent_condition.cpp's filter_for reads the agent column at index 2 and
    // treats an empty text there as no column.
    py::list entry;
    entry.append(definition);
    entry.append(fields);
    entry.append(agent_field);
    entry.append(prompts);
    return entry;
}

py::object get_tables_meta_info(const vrt::call_args& a) {
    const py::object& databases = a["dbs_meta_info"];
    if (!truthy(databases)) raise_host("DBInfoError");
    py::dict tables_meta_info;
    tables_read_whole unbound_tables;
    for (const py::handle database : databases) {
        for (const py::handle table : get(database, tables_key, py::list())) {
            std::string unbound;
            py::list entry = table_entry(table, unbound);
            // A table with no enabled field is left out of the map and out of the warnings.
            if (py::len(entry[1]) == 0) continue;
            // Keys are "database.table", e.g. "sales.orders"; a later table with the same key
            // overwrites the earlier one, along with its recorded reason.
            const py::str key = concat(concat(database[db_name], dot), table[table_name]);
            tables_meta_info[key] = entry;
            unbound_tables.placed(key, unbound);
        }
    }
    // Warnings are given only after the loop, so each key is reported once, with the reason of the
    // table it finally holds.
    unbound_tables.warn(tables_meta_info);
    return tables_meta_info;
}

py::object get_data_source_id(const vrt::call_args& a) {
    const py::object& ids = a["data_source_id_list"];
    if (!truthy(ids)) raise_host("DBInfoError");
    // Only the first id is used, as text: a list [12, 15] gives "12".
    py::str first(ids[py::int_(0)]);
    vrt::log("info", vrt::text("data source id list:", ids));
    return std::move(first);
}

// The first key of the chain's table metadata map.
py::object first_table_key(py::handle input_info) {
    if (!vrt::contains(input_info, data_src_data)) return py::reinterpret_borrow<py::object>(missing_tables_key.get());
    // The map keeps insertion order, so its first key is the first table placed in it, e.g.
    // "sales.orders".
    const py::list keys(vrt::call_method(input_info[data_src_data], keys_method));
    return keys[py::int_(0)];
}

py::object reget_data_source_id(const vrt::call_args& a) {
    const py::object& input_info = a["input_info"];
    py::object data_source_id = get(input_info, data_src_id);
    const py::object key_text = first_table_key(input_info);
    for (const py::handle database : get(input_info, dbs_meta_info, py::list())) {
        // The test is a substring one: database "sales" matches key "sales.orders". The break
        // makes the first listed database whose name occurs in the key the one that wins.
        if (!key_text.contains(get(database, db_name, empty_text))) continue;
        data_source_id = get(database, data_src_id);
        vrt::log("info", vrt::text("used data_src_id:", data_source_id, ", data_src_name:", get(database, data_src_name)));
        break;
    }
    return data_source_id;
}

py::object get_data_source_id_from_recall(const vrt::call_args& a) {
    // Reads the metadata attribute of the first recalled node, then its databases_schema entry;
    // the id comes from that schema alone.
    const py::object schema = a["recall_nodes"][py::int_(0)].attr(metadata)[databases_schema];
    return get(schema, data_src_id);
}

py::object get_data_source_name(const vrt::call_args& a) {
    return get(get_redis_data(data_sources_hash, a["data_source_id"]), data_src_name, empty_text);
}

py::object get_data_source_type(const vrt::call_args& a) {
    // A record without a type counts as MySQL; agent_condition.cpp maps this type to a parser
    // dialect by its lowered text.
    return get(get_redis_data(data_sources_hash, a["data_source_id"]), data_src_type, default_engine);
}

}  // namespace

void tables_read_whole::placed(py::handle key, const std::string& why) {
    // An empty reason is stored as None, which warn skips, so a table bound to a column, or with
    // no binding, gives no warning.
    why_[key] = why.empty() ? py::object(py::none()) : py::object(vrt::py_text(why));
}

void tables_read_whole::warn(py::handle tables_meta_info) const {
    // Iterating the final map rather than the recorded reasons limits the warnings to tables that
    // are in it.
    for (const py::handle key : tables_meta_info) {
        const py::object why = vrt::get(why_, key, py::none());
        if (!why.is_none()) vrt::log("warning", vrt::text(key, " is read whole by the agent condition's table map: ", why));
    }
}

void add_metadata(py::module_ m) {
    const auto one = [&](const char* name, const char* param, vrt::plain_body body, const char* doc) {
        m.attr(name) = vrt::function(m, {name, {vrt::arg(param)}, doc}, std::move(body));
    };
    one("get_data_srcs_info", "data_source_id", get_data_srcs_info,
        "The record of one data source, its databases and their tables, from the platform's Redis records; "
        "DBInfoError when a record is missing.");
    one("get_dbs_meta_info", "data_source_id_list", get_dbs_meta_info,
        "The databases of the given data sources, each with its tables.");
    one("get_tables_meta_info", "dbs_meta_info", get_tables_meta_info,
        "The table metadata map (full table name -> table record) of a database list; DBInfoError when the list is "
        "empty.");
    one("get_data_source_id", "data_source_id_list", get_data_source_id,
        "The first of the data source ids, as text; DBInfoError when there is none.");
    one("reget_data_source_id", "input_info", reget_data_source_id,
        "The data source whose database holds the first chosen table (input_info's data_src_data), else "
        "input_info's data_src_id.");
    one("get_data_source_id_from_recall", "recall_nodes", get_data_source_id_from_recall,
        "The data source id of the first recalled schema node, or None.");
    one("get_data_source_name", "data_source_id", get_data_source_name,
        "The data source's name.");
    one("get_data_source_type", "data_source_id", get_data_source_type,
        "The data source's type (its database engine).");
}

}  // namespace tabrix
