/*
 * Builds one class of the schema from its element and checks or completes objects against it.
 * Loading first copies the base's fields and methods and then parses the class's own children on
 * top, so later look-ups need no walk up the base chain. construct() makes an object of defaults,
 * from which generateDefaults serves single fields. The object check goes over the fields,
 * repairing or collecting errors as the mode says, and then drops members the class does not know;
 * an object of a derived class is handed over to that class.
 */
#include "db/SchemaClass.h"

#include "common/Dlog.h"
#include "db/DBExceptions.h"
#include "db/DBLog.h"
#include "db/Field.h"
#include "db/Method.h"
#include "db/SchemaExceptions.h"

#include <tinyxml.h>

#include <cstring>

SchemaClass::SchemaClass(Schema* schema, const std::string& name, TiXmlElement* element)
    : name(name), hasRefs(false), abstract(false), base(nullptr), schema(schema) {
    try {
        int counter = 0;
        if (const char* extends = Schema::getAttr(element, "extends", nullptr)) {
            base = schema->getClass(extends);
            // Runs before the class's own fields are parsed, so numbering goes on from the base:
            // three inherited fields take 0 to 2 and the first own field element gets 3.
            copyFields(counter);
            copyMethods();
        }
        for (TiXmlElement* e = element->FirstChildElement(); e; e = e->NextSiblingElement()) {
            const char* id = Schema::getAttr(e, "id");
            if (strcmp(e->Value(), "field") == 0)
                parseField(schema, e, id, counter++);
            else if (strcmp(e->Value(), "method") == 0)
                parseMethod(schema, e, id);
            else if (strcmp(e->Value(), "meta") == 0)
                parseMeta(schema, e, id);
        }
    } catch (const DBException& e) {
        // The destructor does not run for a constructor that throws, so the maps are emptied here;
        // the wrapping adds the class name to the error.
        clear();
        throw DBException("Invalid schema class " + name, e);
    } catch (...) {
        clear();
        throw;
    }
}

SchemaClass::~SchemaClass() { clear(); }

void SchemaClass::clear() {
    for (auto& entry : fields) delete entry.second.field;
    for (auto& entry : methods) delete entry.second;
    fields.clear();
    methods.clear();
}

void SchemaClass::copyFields(int& counter) {
    for (const auto& entry : base->fields) {
        // Each class owns its own Field objects, so merge() works on this class's copy and not on
        // the base's, and clear() can delete them all.
        Field* copy = new Field(*entry.second.field);
        copy->inherited = true;
        fields.emplace(entry.first, FieldsMapVal{counter++, copy});
    }
}

void SchemaClass::copyMethods() {
    for (const auto& entry : base->methods) {
        if (methods.count(entry.first)) continue;
        methods.emplace(entry.first, new Method(*entry.second));
    }
}

void SchemaClass::parseField(Schema* schema, TiXmlElement* element, const char* id, int order) {
    try {
        std::unique_ptr<Field> field(new Field(schema, element));
        auto existing = fields.find(id);
        if (existing != fields.end()) {
            // A field may restate an inherited one, which is then merged and keeps its order
            // number; a second field with an id first declared in this class is a duplicate.
            if (!existing->second.field->inherited) throw DuplicateSchemaElementEx("field", id);
            existing->second.field->merge(field.get());
            return;
        }
        if (field->type.hasRefs) hasRefs = true;
        fields.emplace(id, FieldsMapVal{order, field.release()});
    } catch (const DBException& e) {
        throw DBException(std::string("Invalid field ") + id, e);
    }
}

void SchemaClass::parseMethod(Schema* schema, TiXmlElement* element, const char* id) {
    try {
        std::unique_ptr<Method> method(new Method(schema, this, id, element));
        // The map holds a bare pointer, so the unique_ptr gives up ownership only after the insert
        // has succeeded; on a duplicate it deletes the new object.
        if (!methods.emplace(id, method.get()).second) throw DuplicateSchemaElementEx("method", id);
        method.release();
    } catch (const DBException& e) {
        throw DBException(std::string("Invalid method ") + id, e);
    }
}

void SchemaClass::parseMeta(Schema*, TiXmlElement* element, const char* id) {
    try {
        // These two ids act as flags by their mere presence: their text is not read and they do
        // not enter the meta map.
        if (strcmp(id, "hasRefs") == 0) {
            hasRefs = true;
        } else if (strcmp(id, "abstract") == 0) {
            abstract = true;
        } else {
            const char* text = element->GetText();
            if (!meta.emplace(id, text ? text : "").second)
                throw DuplicateSchemaElementEx("meta", id);
        }
    } catch (const DBException& e) {
        throw DBException(std::string("Invalid meta ") + id, e);
    }
}

// ---------------------------------------------------------------- Look-ups

bool SchemaClass::isExtends(const SchemaClass* other) const {
    if (!other) return false;
    // Starts at the base, so a class does not count as extending itself.
    for (const SchemaClass* b = base; b; b = b->base)
        if (b->name == other->name) return true;
    return false;
}

Field* SchemaClass::getField(const std::string& id) {
    auto found = fields.find(id);
    if (found == fields.end()) throw NoSuchElementEx("field", id);
    return found->second.field;
}

Method* SchemaClass::getMethod(const std::string& id) {
    auto found = methods.find(id);
    if (found == methods.end()) throw NoSuchElementEx("method", id);
    return found->second;
}

std::string SchemaClass::getMeta(const std::string& id, const char* dflt) const {
    auto found = meta.find(id);
    if (found != meta.end()) return found->second;
    if (dflt) return dflt;
    throw NoSuchElementEx("meta", id);
}

SchemaClass* SchemaClass::getRealSchemaClass(const char* className) {
    if (!className || !*className || name == className) return this;
    SchemaClass* real = schema->getClass(className);
    // A class that is not derived from this one yields this class; an unknown name throws from
    // getClass.
    return real->isExtends(this) ? real : this;
}

// ---------------------------------------------------------------- Defaults

DataSet SchemaClass::construct() {
    DataSet obj(DataSet::OBJ, name.c_str());
    for (auto& entry : fields) {
        Field* field = entry.second.field;
        // Stays null for an optional field without a default; the attribute is set all the same.
        DataSet value;
        if (field->defaultValue)
            value = *field->defaultValue;
        else if (field->mandatory)
            value = field->type.getDefault();
        obj.setAttribute(entry.first.c_str(), value);
    }
    return obj;
}

DataSet SchemaClass::generateDefaults(DataSet& defaults, bool& generated, FieldsMap::iterator it) {
    // Built at the first request, so a run in which no field needs a default never calls
    // construct().
    if (!generated) {
        defaults = construct();
        generated = true;
    }
    DataSet value = defaults.get(it->first.c_str());
    if (value == DataSet::NullDataSet && it->second.field->mandatory)
        value = it->second.field->type.getDefault();
    return value;
}

// -------------------------------------------------------------- Validation

void SchemaClass::validate(const char* method, DataSet* param) {
    getMethod(method ? method : "")->validate(param);
}

namespace {

void appendError(DataSet& errors, DataSet report) {
    // The list stays null until the first report; validate relies on that to recognise a run
    // without errors.
    if (errors == DataSet::NullDataSet) errors = DataSet(DataSet::LIST);
    errors.add(report, -1, true);
}

}  // namespace

bool SchemaClass::validate(DataSet& value, void* range, ErrorHandling mode, DataSet& current,
                           std::vector<std::string>* messages) {
    if (value == DataSet::NullDataSet) return false;
    const char* objectClass = value.getClass();
    if (objectClass && name != objectClass) {
        SchemaClass* real = schema->getClass(objectClass);
        // The derived class must do the whole check, since this one would treat the derived fields
        // as unknown and remove them.
        if (real->isExtends(this)) return real->validate(value, range, mode, current, messages);
        throw TypeMismatchEx(objectClass, name);
    }
    // Comes after the hand-over, so that an object of a concrete derived class passes where the
    // declared class is abstract.
    if (abstract) throw AbstractClassEx(name);

    bool changed = false;
    DataSet errors;
    DataSet defaults;
    bool generated = false;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const std::string& fieldName = it->first;
        Field* field = it->second.field;
        DataSet fieldCurrent;
        if (mode == KEEP_CURRENT) {
            try {
                fieldCurrent = current.get(fieldName.c_str());
            } catch (const Exception&) {
                // Without a current value there is nothing to keep. The mode is this call's own
                // copy, so the switch lasts for the remaining fields but does not reach the
                // caller.
                mode = USE_DEFAULT;
            }
        }
        DataSet member;
        try {
            member = value.get(fieldName.c_str());
        } catch (const NoSuchAttributeEx&) {
            member = value.setAttribute(fieldName.c_str(), generateDefaults(defaults, generated, it));
            changed = true;
        }
        try {
            if (field->validate(member, false, mode, fieldCurrent, messages)) changed = true;
        } catch (const DBExceptions& ex) {
            DataSet inner = ex.toDataSet();
            for (DataSet::Iterator e = inner.begin(); !e.atEnd(); ++e) {
                DataSet report = *e;
                DataSet oldName = report.getAttributeNoThrow("name");
                std::string path = fieldName;
                // Each enclosing object puts its field name in front: a report on "port" becomes
                // "address.port" here and "server.address.port" one level up.
                if (oldName != DataSet::NullDataSet) path += std::string(".") + oldName.value();
                report.setAttribute("name", DataSet(path.c_str()));
                appendError(errors, report);
            }
        } catch (const DBException& ex) {
            if (mode == FILL_MISSING) return false;
            const std::string where = name + "." + fieldName;
            if (mode == KEEP_CURRENT) {
                try {
                    DataSet none;
                    // The current value is checked itself before it replaces the rejected one,
                    // with USE_DEFAULT because it has no further current value behind it.
                    field->validate(fieldCurrent, false, USE_DEFAULT, none, messages);
                    value.setAttribute(fieldName.c_str(), fieldCurrent);
                    changed = true;
                    if (messages)
                        messages->push_back("Validation of " + where + " failed (" +
                                            ex.getFullText() + "). Keeping current setting.");
                    continue;
                } catch (const Exception& e) {
                    DlogFunc(DLOG_DEBUG, "SchemaClass: %s: falling back to the default: %s\n", where.c_str(), e.what());
                }
            }
            // KEEP_CURRENT arrives here when the current value failed too. An exception thrown in
            // this block leaves validate, since a handler is not covered by the try it belongs to.
            if (mode == KEEP_CURRENT || mode == USE_DEFAULT) {
                if (messages)
                    messages->push_back("Validation of " + where + " failed (" + ex.getFullText() +
                                        "). Using default setting.");
                else
                    DBLogResetField(where, ex.getFullText(), "");
                DataSet def = generateDefaults(defaults, generated, it);
                field->validate(def, false, mode, current, messages);
                value.setAttribute(fieldName.c_str(), def);
                changed = true;
                continue;
            }
            // Rebuilt to carry this field's name; the row is copied separately because the
            // constructor call has no argument for it.
            DBException named(ex.getFullText(), ex.getExType(), fieldName, ex.getVal(),
                              ex.getType());
            named.setRow(ex.getRow());
            appendError(errors, named.toDataSet());
        } catch (const Exception& ex) {
            throw Exception("BUG: Caught an exception that should have been a DB exception.", ex);
        }
    }
    // Thrown only after the loop, so one run can report the errors of several fields, and before
    // unknown members are removed.
    if (errors != DataSet::NullDataSet) throw DBExceptions(errors);
    // FILL_MISSING leaves unknown members in place.
    if (mode == FILL_MISSING) return changed;

    for (DataSet::Iterator it = value.begin(); !it.atEnd();) {
        const char* id = it.getId();
        // Field names match case here: with a field "port", a member "Port" is unknown.
        if (id && fields.count(id)) {
            ++it;
            continue;
        }
        const std::string member = id ? id : "";
        NoSuchElementEx unknown("field", member);
        if (mode == STRICT) {
            if (gDLevel & DBG_DB)
                DlogFunc(DLOG_DEBUG, "Ignoring %s.%s element - %s\n", name.c_str(), member.c_str(),
                         unknown.getFullText().c_str());
        } else if (messages) {
            messages->push_back("Remove " + name + "." + member + " element - " +
                                unknown.getFullText());
        } else {
            DBLogRemoveField(name + "." + member, "");
        }
        // Whichever branch reported the member, it is removed here. The iterator to go on with
        // comes from removeElem, so this path has no ++.
        it = value.removeElem(it);
        changed = true;
    }
    return changed;
}
