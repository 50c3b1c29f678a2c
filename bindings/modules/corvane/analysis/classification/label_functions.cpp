// The label functions: transaction types, asset names and classes, sectors and industries.
#include "corvane/bind/names.hpp"
#include "classification.hpp"

namespace classification_module {

// ------------------------------------------------------------------ label functions
py::object asset_type_2_transaction_type(py::object asset_type_value) {
    // The lookup uses dict.get, so an unmapped type yields the default label instead of a
    // KeyError.
    return global("ASSET_TRANSACTION_TYPE_MAP").attr("get"_name)(asset_type_value, kDefault);
}

py::object get_asset_cn_name(py::object asset_type_value) {
    return global("AssetType").attr("chinese"_name)(asset_type_value);
}

py::dict get_bond_sector(py::object order_book_ids, py::object level) {
    // Every requested id starts with the default label, so ids that the answer omits or leaves
    // blank still have an entry. Repeated ids share one entry.
    py::dict result;
    for (py::handle id : order_book_ids)
        if (!result.contains(id)) result[id] = py::str(kDefault);
    // Any level other than 1 takes the two-field path.
    const bool level1 = equals(level, py::int_(1));
    py::list fields;
    fields.append("sector1");
    if (!level1) fields.append("sector2");
    py::object answer = global("tivorac").attr("bond"_name).attr("get_basic_info"_name)(order_book_ids, fields);
    // No answer at all leaves each bond on the default label.
    if (answer.is_none()) return result;
    py::list ids = answer.attr("index"_name).attr("tolist"_name)();
    py::list sector1 = answer[py::str("sector1")].attr("tolist"_name)();
    // The empty list at level 1 is never indexed, because the loop tests `level1` before it reads
    // sector2.
    py::list sector2 = level1 ? py::list() : py::list(answer[py::str("sector2")].attr("tolist"_name)());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!result.contains(ids[i])) continue;  // only the bonds asked for
        py::object label = py::none();
        // At level 2, a bond with sector2 missing and sector1 "X" gets "X"; with both missing it
        // keeps the default set above.
        if (!level1 && !bind::is_missing_scalar(sector2[i])) label = sector2[i];
        else if (!bind::is_missing_scalar(sector1[i])) label = sector1[i];
        if (!label.is_none()) result[ids[i]] = label;
    }
    return result;
}

py::object get_asset_class(py::object type, py::object order_book_id) {
    py::object classes = global("AssetClass");
    py::dict asset_map = global("ASSET_CLASS_MAP");
    // Types with a fixed class end here, without a request to the data client.
    if (asset_map.contains(type)) return asset_map[type];
    py::object types = global("AssetType");
    py::object client = global("tivorac");
    py::str other(kDefault);
    if (equals(type, types.attr("FUTURES"_name))) {
        py::object record = client.attr("instruments"_name)(order_book_id);
        if (record.is_none()) return other;
        // A record without a product attribute gives None, which then falls to the default label
        // in the map lookup.
        py::object product = py::getattr(record, "product"_name, py::none());
        return global("FUTURE_PRODUCT_ASSET_CLASS_MAP").attr("get"_name)(product, other);
    }
    if (equals(type, types.attr("PUBLIC_FUND"_name))) {
        py::object record = client.attr("fund"_name).attr("instruments"_name)(order_book_id);
        if (record.is_none()) return other;
        return global("FUND_TYPE_ASSET_CLASS_MAP").attr("get"_name)(record.attr("type"_name), other);
    }
    if (equals(type, types.attr("OPTION"_name))) {
        py::object record = client.attr("instruments"_name)(order_book_id);
        if (record.is_none()) return other;
        py::object underlying = record.attr("underlying_order_book_id"_name);
        // Both a missing value and an empty id mean that there is no underlying to look up.
        if (bind::is_missing_scalar(underlying) || !py::bool_(underlying)) return other;
        py::object target = client.attr("instruments"_name)(underlying);
        if (target.is_none()) return other;
        // An option on anything but a futures contract counts as an equity derivative, whatever
        // the type of its underlying.
        if (!equals(target.attr("type"_name), py::str("Future"))) return classes.attr("EQUITY_DERIVATIVES"_name);
        // An option on a futures contract takes the class of that contract: with product
        // "Commodity" it becomes 商品类衍生品. The call passes FUTURES as the type, so it does not come
        // back to this branch.
        return global("get_asset_class")(types.attr("FUTURES"_name), underlying);
    }
    return other;
}

// The industry or variety name of an instrument of the accepted type code; "其他" for an
// unknown id, another type, or a record without a name (attribute absent, None, NaN or "").
py::object industry_of(py::object order_book_id, const char* type_code) {
    py::object record = global("tivorac").attr("instruments"_name)(order_book_id);
    py::str other(kDefault);
    if (record.is_none()) return other;
    if (!equals(record.attr("type"_name), py::str(type_code))) return other;
    // The attribute is read with a default, so a record that lacks it does not raise.
    py::object name = py::getattr(record, "industry_name"_name, py::none());
    if (bind::is_missing_scalar(name)) return other;
    // The type check has to come first, since PyUnicode_GetLength sets a Python error when given
    // something that is not a str.
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GetLength(name.ptr()) == 0) return other;
    return name;
}

py::object get_industry_for_nation_one(py::object order_book_id) { return industry_of(order_book_id, "CS"); }
py::object get_industry_for_futures_one(py::object order_book_id) { return industry_of(order_book_id, "Future"); }

// Builds one entry per distinct id, in order of first appearance. The function is looked up once
// by its module name, before the loop, so a repeated id costs no second call.
py::dict labels_of(py::object order_book_ids, const char* lookup) {
    py::object one = global(lookup);
    py::dict result;
    for (py::handle id : order_book_ids)
        if (!result.contains(id)) result[id] = one(id);
    return result;
}

// The string must match the name under which module.cpp registers the one-id function.
py::dict get_industry_for_nation(py::object order_book_ids) { return labels_of(order_book_ids, "_get_industry_for_nation"); }
py::dict get_industry_for_futures(py::object order_book_ids) {
    return labels_of(order_book_ids, "_get_industry_for_futures");
}

}  // namespace classification_module
