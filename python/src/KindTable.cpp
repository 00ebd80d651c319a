/*
 * Copies the library's tables of index kinds and settings into plain Python dicts, lists and
 * scalars. The registered function walks both tables and hands each entry to kindRecord or
 * settingRecord, which use text() for strings and value() for typed values. The two halves refer
 * to each other by name: a setting lists the kinds it carries, and a kind lists the settings it
 * reads.
 */
#include "KindTable.h"

#include <string>

#include "vorin/algo/KindTable.h"

namespace pyb = pybind11;

namespace vorin::python {

namespace {

// Passes the length along, because a string_view need not end in a null character.
pyb::str text(std::string_view s) {
    return pyb::str(s.data(), s.size());
}

const char* typeName(Variant::Kind kind) {
    switch (kind) {
        case Variant::Kind::Int:
            return "int";
        case Variant::Kind::UInt:
            return "uint";
        case Variant::Kind::Float:
            return "float";
        case Variant::Kind::Text:
            return "text";
        case Variant::Kind::Void:
            break;
    }
    return "void";
}

// Gives None both for an absent value and for a Void one, so the caller can't tell the two apart.
pyb::object value(const std::optional<Variant>& v) {
    if (!v) return pyb::none();
    switch (v->kind()) {
        case Variant::Kind::Int:
            return pyb::int_(v->get<int>());
        case Variant::Kind::UInt:
            return pyb::int_(v->get<unsigned>());
        case Variant::Kind::Float:
            // Widening exposes the float's rounding: 0.9f reaches Python as 0.8999999761581421.
            // Float defaults given in the table therefore bypass this in settingRecord.
            return pyb::float_(v->get<float>());
        case Variant::Kind::Text:
            return pyb::str(v->get<std::string>());
        case Variant::Kind::Void:
            break;
    }
    return pyb::none();
}

pyb::dict settingRecord(const SettingRecord& s) {
    pyb::dict d;
    d["key"] = text(s.key);
    d["name"] = text(s.name);
    d["type"] = typeName(s.type);
    pyb::list kinds;
    for (std::string_view k : s.kinds) kinds.append(text(k));
    d["kinds"] = kinds;
    // A float default as the table writes it (0.9, not the float nearest it).
    d["default"] = s.type == Variant::Kind::Float && s.fallback.given
                       ? pyb::float_(s.fallback.number)
                       : value(defaultValue(s));
    d["required"] = s.required;
    d["setting"] = s.setting;
    // The list stays empty for settings that aren't Text, so the key is there for every type and
    // choiceNames is asked only about Text.
    pyb::list choices;
    if (s.type == Variant::Kind::Text)
        for (std::string_view c : choiceNames(s)) choices.append(text(c));
    d["choices"] = choices;
    d["help"] = text(s.help);
    d["same_answers"] = s.sameAnswers;
    return d;
}

// "choice" and "tuning" are set on every path, to None where the kind has no such table, so Python
// can read them without testing for the key.
pyb::dict kindRecord(const KindRecord& k) {
    pyb::dict d;
    d["name"] = text(k.name);
    d["number"] = k.number;
    d["help"] = text(k.help);
    d["exact"] = k.exact;
    pyb::list settings;
    // Asks readsSetting about every setting, so the names come out in the order of the settings
    // table.
    for (const SettingRecord& s : settingRecords())
        if (readsSetting(k, s)) settings.append(text(s.name));
    d["settings"] = settings;
    // The wider choice's candidates: axes of values as a parameter file writes them.
    if (k.choice == nullptr) {
        d["choice"] = pyb::none();
    } else {
        pyb::dict choice;
        pyb::list axes;
        for (const ChoiceAxis& a : k.choice->axes) {
            pyb::list values;
            // These values are stored as text. Passed straight to value() they would all become
            // str, so typedParameter first types each one by its key.
            for (std::string_view v : a.values)
                values.append(value(typedParameter(std::string(a.key), Variant(std::string(v)))));
            // A list of (key, values) pairs keeps the axes in table order.
            axes.append(pyb::make_tuple(text(a.key), values));
        }
        choice["axes"] = axes;
        pyb::dict fixed;
        for (const FixedSetting& f : k.choice->fixed)
            fixed[text(f.key)] =
                value(typedParameter(std::string(f.key), Variant(std::string(f.value))));
        choice["fixed"] = fixed;
        d["choice"] = choice;
    }
    if (k.grid == nullptr) {
        d["tuning"] = pyb::none();
        return d;
    }
    pyb::dict grid;
    grid["tuned_in"] = "c";
    pyb::list axes;
    for (const TuningAxis& a : k.grid->axes) {
        pyb::list values;
        // Grid values are already ints and need no typing by key, unlike the fixed settings below.
        for (int v : a.values) values.append(v);
        axes.append(pyb::make_tuple(text(a.key), values));
    }
    grid["axes"] = axes;
    pyb::dict fixed;
    for (const FixedSetting& f : k.grid->fixed)
        fixed[text(f.key)] = value(typedParameter(std::string(f.key), Variant(std::string(f.value))));
    grid["fixed"] = fixed;
    d["tuning"] = grid;
    return d;
}

}  // namespace

void registerKindTable(pyb::module_& m) {
    m.def(
        "kind_table",
        [] {
            // Built anew on each call, so a caller may change the result without affecting the
            // next one.
            pyb::list kinds;
            for (const KindRecord& k : indexKinds()) kinds.append(kindRecord(k));
            pyb::list settings;
            for (const SettingRecord& s : settingRecords()) settings.append(settingRecord(s));
            pyb::dict table;
            table["kinds"] = kinds;
            table["settings"] = settings;
            return table;
        },
        "The library's index kinds (in the order the command lists them) and every key it reads, "
        "as plain records: {'kinds': [...], 'settings': [...]}.");
}

}  // namespace vorin::python
