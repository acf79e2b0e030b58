// Table metadata from a recalled schema node, the model's table choice, and the
// fields and databases an SQL text names.
#include "tabrix.hpp"

namespace tabrix {
namespace {

// Turns the first recalled schema node into the table metadata map that later steps share. It
// reads each database and table record from the Redis hashes "dbs" and "tables" and keys the
// result "db_name.table_name". Each value is the list [table definition, {field name: business
// definition}, agent field name, binding prompts]. select_tables narrows that map by the model's
// answer, and the two related-info functions match its keys and field names against an SQL text.
// All three test by substring containment, not by parsing.
const vrt::name name_key{"name"}, business_def{"business_def"}, field_id{"field_id"}, field_key{"field"},
    enabled_key{"enabled"}, fields_key{"fields"}, agent_id_binding_field{"agent_id_binding_field"},
    table_binding_prompts{"table_binding_prompts"}, table_business_def{"table_business_def"}, table_name{"table_name"},
    db_name{"db_name"}, db_key{"db"}, db_id{"db_id"}, table_id{"table_id"}, databases_hash{"dbs"},
    tables_hash{"tables"}, metadata{"metadata"}, databases_schema{"databases_schema"}, empty_text{""}, dot{"."},
    space{" "}, get_method{"get"}, split{"split"}, join{"join"}, values_method{"values"}, keys_method{"keys"},
    sql_key{"sql"}, related_filed_info{"related_filed_info"};
const vrt::global get_redis_data{"get_redis_data"};

// The pair [name, business definition] of every field record of a table, by field id.
py::dict fields_by_id(py::handle fields) {
    py::dict by_id;
    for (const py::handle field : fields) {
        py::list pair;
        pair.append(get(field, name_key));
        pair.append(get(field, business_def));
        // Field records without a field_id all land under the empty text, and a repeated id keeps
        // the pair of the last record.
        by_id[get(field, field_id, empty_text)] = pair;
    }
    return by_id;
}

// The schema entry's own selections, or the table's field records when it has none.
py::object field_selections(py::handle entry, py::handle table_fields) {
    py::object selections = get(entry, field_key);
    return truthy(selections) ? selections : py::reinterpret_borrow<py::object>(table_fields);
}

// The agent field's name: the binding field id (the first one of a list) looked up
// among the table's fields, enabled or not; None when it names none. `unbound` says
// why a binding field the table names gives no column.
py::object agent_field_name(py::handle table, py::handle by_id, std::string& unbound) {
    py::object binding = get(table, agent_id_binding_field);
    if (binding.is_none()) return py::none();
    if (py::isinstance<py::list>(binding) || py::isinstance<py::tuple>(binding)) {
        if (py::len(binding) == 0) return py::none();
        // Only the first id of a list counts; an empty list gives None and leaves `unbound`
        // untouched.
        binding = binding[py::int_(0)];
    }
    const py::object pair = vrt::call_method(by_id, get_method, binding);
    if (pair.is_none()) {
        unbound = vrt::text("its binding field id ", binding, " names none of its fields");
        return py::none();
    }
    py::object name = pair[py::int_(0)];
    // A field that is found but has an empty name is still returned, falsy, with the reason set.
    if (!truthy(name)) unbound = vrt::text("its binding field id ", binding, " has no name");
    return name;
}

py::list recalled_entry(py::handle entry, py::handle table, std::string& unbound) {
    const py::object table_fields = table[fields_key];
    const py::dict by_id = fields_by_id(table_fields);
    py::dict fields;
    // Only enabled selections are kept. Each selection's field id must be one of the table's own,
    // since indexing by_id raises otherwise. Two selections with the same name keep the later
    // definition.
    for (const py::handle selection : field_selections(entry, table_fields)) {
        if (!truthy(get(selection, enabled_key))) continue;
        const py::object pair = by_id[selection[field_id]];
        fields[pair[py::int_(0)]] = pair[py::int_(1)];
    }
    py::object prompts = get(table, table_binding_prompts);
    if (!truthy(prompts)) prompts = py::list();
    py::list result;
    // Downstream code reads these positions by index: 0 is the definition, 1 the field map, 2 the
    // agent field and 3 the prompts.
    result.append(get(table, table_business_def, empty_text));
    result.append(fields);
    result.append(agent_field_name(table, by_id, unbound));
    result.append(prompts);
    return result;
}

py::object get_tables_meta_info_from_recall(const vrt::call_args& a) {
    // Only the first recall node is read; an empty node list fails at this indexing.
    const py::object schema = a["recall_nodes"][py::int_(0)].attr(metadata)[databases_schema];
    vrt::log("info", vrt::text("generate sql from recall:", schema));
    py::dict tables_meta_info;
    tables_read_whole unbound_tables;
    for (const py::handle entry : get(schema, db_key, py::list())) {
        const py::object database_id = get(entry, db_id, empty_text);
        const py::object table_record_id = get(entry, table_id);
        const py::object database = get_redis_data(databases_hash, database_id);
        // An entry without a table id names no record; the store would refuse the id.
        const py::object table =
            table_record_id.is_none() ? py::none() : py::object(get_redis_data(tables_hash, table_record_id));
        // A record missing from the store, or not a dict, drops only this entry, with a warning.
        if (!py::isinstance<py::dict>(database) || !py::isinstance<py::dict>(table)) {
            vrt::log("warning", vrt::text("error DB info: db_id is ", database_id, ", table_id is ", table_record_id));
            continue;
        }
        std::string unbound;
        py::list value = recalled_entry(entry, table, unbound);
        // For example, db_name "sales" and table_name "orders" give "sales.orders". A later entry
        // with the same key replaces the earlier value.
        const py::str key = concat(concat(database[db_name], dot), table[table_name]);
        tables_meta_info[key] = value;
        // `unbound` is still empty here when the agent binding resolved or the table names no
        // binding field.
        unbound_tables.placed(key, unbound);
    }
    // The raise comes before any unbound warning is issued.
    if (py::len(tables_meta_info) == 0) raise_host("DBInfoError");
    unbound_tables.warn(tables_meta_info);
    return tables_meta_info;
}

// Parts of a table key ("db.table"): the first, the second, and the last.
py::object key_part(py::handle key, Py_ssize_t index) {
    // For example, "sales.orders" gives "sales" for 0 and "orders" for 1 and -1, while "a.b.c"
    // gives "b" for 1 and "c" for -1. A key without a point is returned whole for every index.
    const py::list parts(vrt::call_method(key, split, dot));
    return py::len(parts) > 1 ? py::object(parts[py::int_(index)]) : py::reinterpret_borrow<py::object>(key);
}

py::object select_tables(const vrt::call_args& a) {
    const py::object& llm_result = a["llm_result"];
    vrt::log("info", vrt::text("llm_result for table select:", llm_result));
    // The values of the model's answer must be texts to join; the answer's keys are ignored.
    const py::object choice = vrt::call_method(space, join, vrt::call_method(llm_result, values_method));
    py::dict chosen;
    const py::object& tables_meta_info = a["table_meta_info"];
    for (const py::handle key : tables_meta_info) {
        // Containment is by substring. With a choice of "orders", the keys "sales.orders" and
        // "sales.order" are both chosen.
        if (choice.contains(key_part(key, 1))) chosen[key] = tables_meta_info[key];
    }
    if (py::len(chosen) == 0) raise_host("NoRetrivalError");
    return chosen;
}

py::object get_sql_related_filed_info(const vrt::call_args& a) {
    const py::object& sql = a["sql"];
    py::dict related;
    const py::object& tables_meta_info = a["table_meta_info"];
    for (const py::handle key : tables_meta_info) {
        // The table is matched by the last part of its key, and then its field names are matched
        // one by one against the same SQL text.
        if (!sql.contains(key_part(key, -1))) continue;
        const py::object fields = tables_meta_info[key][py::int_(1)];
        for (const py::handle name : fields) {
            // The related key extends the table key, as in "sales.orders.amount".
            if (sql.contains(name)) related[concat(concat(key, dot), name)] = fields[name];
        }
    }
    py::dict result;
    result[sql_key] = sql;
    result[related_filed_info] = related;
    return result;
}

py::object get_sql_related_db_info(const vrt::call_args& a) {
    const py::object& tables_meta_info = a["table_meta_info"];
    const py::object& sql = a["sql"];
    vrt::log("debug", vrt::text("get_sql_related_db_info table_meta_info.keys():",
                                vrt::call_method(tables_meta_info, keys_method)));
    py::set databases;
    for (const py::handle key : tables_meta_info) {
        const py::object database = key_part(key, 0);
        // The database part of the key must appear in the SQL text; the set drops repeats when
        // several tables share a database.
        if (sql.contains(database)) databases.add(database);
    }
    vrt::log("debug", vrt::text("get_sql_related_db_info related_db_info:", databases));
    return std::move(databases);
}

}  // namespace

// Registers the four functions under their Python names, with the argument names the host passes
// by keyword.
void add_recalled_schema(py::module_ m) {
    m.attr("get_tables_meta_info_from_recall") = vrt::function(
        m, {"get_tables_meta_info_from_recall", {vrt::arg("recall_nodes")},
            "The table metadata map of the first recalled schema node; DBInfoError when it yields no table."},
        get_tables_meta_info_from_recall);
    m.attr("select_tables") =
        vrt::function(m, {"select_tables", {vrt::arg("llm_result"), vrt::arg("table_meta_info")},
                          "The entries of the table metadata map that the model chose; NoRetrivalError when it "
                          "chose none."}, select_tables);
    m.attr("get_sql_related_filed_info") = vrt::function(
        m, {"get_sql_related_filed_info", {vrt::arg("table_meta_info"), vrt::arg("sql")},
            "{\"sql\": sql, \"related_filed_info\": the fields the statement mentions, database.table.field -> "
            "business definition}."}, get_sql_related_filed_info);
    m.attr("get_sql_related_db_info") = vrt::function(
        m, {"get_sql_related_db_info", {vrt::arg("table_meta_info"), vrt::arg("sql")},
            "The names of the databases whose tables the statement mentions."}, get_sql_related_db_info);
}

}  // namespace tabrix
