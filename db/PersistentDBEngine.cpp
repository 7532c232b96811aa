/*
 * Loads the configuration file into a tree, keeps it fitting the schema and writes it back whole.
 * The constructor parses the text and fills in missing members; one of the two init() calls must
 * follow to migrate and check the tree. Changes go into mData, which is a view into mRoot, and
 * only mark the engine as changed. flush() then prints the document to a journal and has the store
 * helper put it in place. A failure on the way leaves the mark set, so a later flush tries again.
 */
#include "db/PersistentDBEngine.h"

#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBLog.h"
#include "db/DBPersistenceHelper.h"
#include "db/DataSetSerializer.h"
#include "db/Field.h"
#include "db/XMLDocumentReader.h"
#include "db/XMLNulCheck.h"

#include <strings.h>
#include <tinyxml.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

// Shared by a file that cannot be opened, a read that fails and text the parser rejects.
const char* const kNotValid = "The uploaded file is not a valid ZOVRA configuration file";

}  // namespace

// helper may be null as long as nothing is stored; an import gets the running engine's helper in
// init(). With repair false a bad file makes the constructor throw, so no half-loaded engine
// exists.
PersistentDBEngine::PersistentDBEngine(DB* db, const std::string& name,
                                       const std::string& fileName,
                                       unsigned long long runningVersion,
                                       DBPersistenceHelper* helper, bool repair)
    : DBEngine(db, name),
      mRootIndex(0),
      mChanged(false),
      mFileVersion(0),
      mRunningVersion(runningVersion),
      mPH(helper) {
    load(fileName, repair);
}

PersistentDBEngine::~PersistentDBEngine() = default;

// The text has to pass loadText() itself, hence the id, the firmware and the empty obj element
// that serves as the data tree.
std::string PersistentDBEngine::templateText(unsigned long long runningVersion) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n\t<db "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:noNamespaceSchemaLocation=\"../../db/resources/db.xsd\" id=\"config\" "
           "version=\"1\" firmware=\"" +
           StringUtils::ver2s(runningVersion) + "\">\n<obj/>\n</db>\n";
}

// Works on locals and assigns the members last, so text refused by a check leaves the engine as it
// was.
void PersistentDBEngine::loadText(const std::string& text) {
    std::unique_ptr<TiXmlDocument> doc(new TiXmlDocument());
    // With the legacy encoding TinyXML takes the bytes as they come, whatever encoding the
    // declaration names.
    doc->Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    if (doc->Error()) throw DBException(kNotValid);
    TiXmlElement* root = doc->RootElement();
    if (!root) throw DBException("Invalid configuration file");
    if (strcasecmp(root->Value(), "db") != 0)
        throw DBException(
            (std::string("Invalid configuration file: Unknown root element '") + root->Value() + "'")
                .c_str());
    const char* firmware = root->Attribute("firmware");
    if (!firmware) throw DBException("Invalid configuration file: Missing firmware version");
    unsigned long long version = 0;
    // An unreadable version does not refuse the file. It counts as 0, which the import init()
    // treats as nothing to migrate from.
    if (!StringUtils::s2ver(firmware, version)) version = 0;
    const char* id = root->Attribute("id");
    if (!id) throw DBException("Invalid configuration file: Missing ID field in root element");
    if (strcasecmp(id, "config") != 0)
        throw DBException("Invalid configuration file: Unrecognized ID field in root element");
    // The data tree is taken from rootSet.begin() below, which needs a child element to exist.
    if (!root->FirstChildElement())
        throw DBException("Invalid configuration file: Missing configuration element");

    refuseNulBytes(root);
    // With a declaration and one comment before the root, index ends at 2; print() puts the root
    // back at that place.
    int index = 0;
    for (TiXmlNode* n = doc->FirstChild(); n && n != root; n = n->NextSibling()) ++index;
    // The data set needs its own copy, because RemoveChild() deletes the original element.
    DataSet rootSet(root->Clone()->ToElement());
    doc->RemoveChild(root);
    DataSet data = *rootSet.begin();
    DataSet::Validator structure;
    // This walk is made only for the validator's checks, while the members are still untouched.
    data.serialize(&structure);

    mDoc = std::move(doc);
    mRootIndex = index;
    mRoot = rootSet;
    mData = data;
    mFileVersion = version;
}

// Tries the file first and, if repair allows it, falls back to the template. A failure on the
// template itself is thrown to the caller.
void PersistentDBEngine::load(const std::string& fileName, bool repair) {
    Field* field = mDB->getEngineField(mName);
    DataSet none;
    try {
        std::ifstream in(fileName, std::ios::binary);
        if (!in) throw DBException(kNotValid);
        // One level more than a data tree may have, for the db element around it.
        std::string text = XMLDocumentReader(DataSet::MAX_XML_DEPTH + 1).read(in);
        // An I/O error can end the reading early, so the text is not trusted until the stream has
        // been asked.
        if (in.bad()) throw DBException(kNotValid);
        loadText(text);
        // A tree the schema cannot even fill in is as unusable as bad XML.
        if (field->validate(mData, false, TypeInterface::FILL_MISSING, none, nullptr))
            mChanged = true;
        return;
    } catch (const Exception& e) {
        // DBException from the checks, DBExceptions from the schema fill-in.
        if (!repair) throw;
        DlogFunc(DLOG_ERROR, "%s: %s\n", "loadDBFile", e.getMessage().c_str());
    }
    // Never overwrite a file that may only be briefly unreadable: keep it.
    mSetAside = mPH ? mPH->setAside() : std::string();
    if (!mSetAside.empty())
        DlogFunc(DLOG_ERROR, "%s: the configuration file %s was kept as %s\n", "loadDBFile",
                 fileName.c_str(), mSetAside.c_str());
    DBLogResetDB("");
    loadText(templateText(mRunningVersion));
    // Set outright, so init() finds equal versions and runs no migration on a fresh template.
    mFileVersion = mRunningVersion;
    mChanged = true;
    field->validate(mData, false, TypeInterface::FILL_MISSING, none, nullptr);
}

void PersistentDBEngine::init() {
    // Migration runs before the check below, so the listeners see the loaded values before any of
    // them is replaced by a default.
    if (mFileVersion != mRunningVersion) {
        mDB->migrateListeners(mFileVersion, mRunningVersion);
        // The file must be stored with the new firmware version even if no listener changed a
        // value.
        mChanged = true;
    }
    DataSet none;
    if (mDB->getEngineField(mName)->validate(mData, false, TypeInterface::USE_DEFAULT, none,
                                             nullptr))
        mChanged = true;
    try {
        flush();
    } catch (const Exception& e) {
        // Stays changed: the next store tries again.
        DlogFunc(DLOG_ERROR, "PersistentDBEngine::init: %s\n", e.getFullText().c_str());
    }
}

bool PersistentDBEngine::init(PersistentDBEngine* current, std::vector<std::string>& problems) {
    mPH = current->mPH;
    if (mFileVersion != 0 && mFileVersion != current->mRunningVersion)
        mDB->migrateListeners(mFileVersion, current->mRunningVersion);
    // A copy: the check must not repair the live tree in place.
    DataSet live = current->mData.clone();
    return mDB->getEngineField(mName)->validate(mData, false, TypeInterface::KEEP_CURRENT, live,
                                                &problems);
}

DataSet PersistentDBEngine::get(const std::vector<std::string>& path) {
    std::vector<std::string> steps(path);
    return mData.get(steps);
}

// The mark is set first, so a set that throws partway still gets the tree stored again.
DataSet PersistentDBEngine::set(const std::vector<std::string>& path, DataSet data) {
    mChanged = true;
    std::vector<std::string> steps(path);
    return mData.set(steps, data);
}

// A clone, so later sets on the live tree cannot alter the image that rollback() may need.
DataSet PersistentDBEngine::checkpoint() { return mData.clone(); }

void PersistentDBEngine::rollback(DataSet image) {
    std::vector<std::string> none;
    // Set through the tree instead of assigned: print() writes mRoot, and an assigned mData would
    // no longer be part of it.
    mData.set(none, image);
    // What reached the disk is not known here; the next store rewrites it.
    mChanged = true;
}

std::string PersistentDBEngine::prepareStore() {
    ZV_ASSERT(mPH);
    return mPH ? mPH->prepareStore() : std::string();
}

// Without a helper the outcome is NotStored, which makes flush() throw instead of reporting
// success.
DBPersistenceHelper::StoreOutcome PersistentDBEngine::closeStore(bool commit) {
    ZV_ASSERT(mPH);
    return mPH ? mPH->closeStore(commit) : DBPersistenceHelper::StoreOutcome::NotStored;
}

std::string PersistentDBEngine::print() const {
    // The configuration goes through the data-set writer, which keeps what
    // the library's printer loses (whitespace-only values, "]]>" in CDATA);
    // the file's other nodes are printed as the library reads them.
    std::string text;
    int index = 0;
    // The loop takes one turn more than there are nodes, so a root that comes last is still
    // printed. With only a declaration before it, turn 0 prints the declaration; turn 1 prints the
    // root and then stops on the null node.
    for (const TiXmlNode* n = mDoc->FirstChild();; n = n->NextSibling(), ++index) {
        if (index == mRootIndex) text += DataSet::toXML(mRoot, false, true);
        if (!n) break;
        TiXmlPrinter printer;
        n->Accept(&printer);
        text += printer.Str();
    }
    return text;
}

void PersistentDBEngine::flush() {
    if (!mChanged) return;
    // Has to come before print(), which writes the attribute out with the rest of mRoot.
    mRoot.element()->SetAttribute("firmware", StringUtils::ver2s(mRunningVersion).c_str());
    const std::string journal = prepareStore();
    // Permissions are set while the journal is still empty, before any configuration content is in
    // it.
    bool written = FSUtils::createEmptyFile(journal.c_str());
    written = written && FSUtils::setFilePermissionsForAdministrators(journal.c_str()) == 0;
    written = written && FileUtils::writeFile(journal, print(), false, true);
    if (!written) {
        // Read at once, since closing the store and logging may overwrite errno.
        const int err = errno;
        closeStore(false);
        DBLogDBNotSaved("");
        throw DBException(("Configuration not saved: can't write " + journal + ": " +
                           strerror(err)).c_str());
    }
    const DBPersistenceHelper::StoreOutcome outcome = closeStore(true);
    if (outcome != DBPersistenceHelper::StoreOutcome::Stored) {
        const int err = errno;
        DBLogDBNotSaved("");
        if (outcome == DBPersistenceHelper::StoreOutcome::NotSynced)
            throw DBException(("Configuration not saved durably: the configuration file holds the new "
                               "content, but syncing it to disk failed: " +
                               std::string(strerror(err))).c_str());
        throw DBException(("Configuration not saved: can't replace the configuration file with " +
                           journal + ": " + strerror(err)).c_str());
    }
    // Reached only after a complete store; the failure paths above throw and leave the engine
    // marked as changed.
    mChanged = false;
}
