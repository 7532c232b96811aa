#pragma once
// The attribute text of a cloud file (key=value lines) in its backup and
// sync forms, its parser, the two metadata digests over it, and cloud path
// helpers. The text and the digests are stored by the caches and the
// portal, so every byte of them is data format. All static; any thread.
#include "common/FSUtils.h"

#include <string>
#include <string_view>

class CloudFile;

class CloudUtils {
public:
    // Layout with AdditionalAttr when withExtendedAttributes, else the six
    // lines Uid..Type; "" (and a trace naming path) when formatting fails.
    static std::string toString(FSUtils::FileInfo info, std::string path, bool withExtendedAttributes);
    // The full layout when all, else the Size/WriteTime/Type form.
    static std::string syncToString(FSUtils::FileInfo info, const std::string& path, bool all);
    // Fills the fields the text names; never fails.
    static bool toStruct(const std::string& attributes, FSUtils::FileInfo& info);
    // The type toStruct would read from the text alone (NO_INFO without a
    // Type line), for a reader that needs nothing else of it.
    static FSUtils::fileType typeOf(std::string_view attributes);
    static void normalizeAttributesString(CloudFile* file, bool all);
    static std::string calcMD5MetaData(std::string attributes);
    static std::string calcMD5MetaDataSync(std::string attributes, bool all);
    // calcMD5MetaDataSync(syncToString(info, path, all), all), fed from the
    // fields without formatting the text and reading it back.
    static std::string calcMD5MetaDataSync(const FSUtils::FileInfo& info, bool all);
    // Splits at the last separator: "a/b/c" -> "a/b", "c".
    static void splitFile(const std::string& path, std::string& folder, std::string& name);
    // Its inverse: "a/b", "c" -> "a/b/c"; an empty folder gives the name alone.
    static std::string joinFile(const std::string& folder, const std::string& name);
    // Whether ancestor names a folder that holds path, compared by whole
    // components ("a" holds "a/b", not "ab/c" nor "a" itself).
    static bool isProperAncestor(const std::string& ancestor, const std::string& path);

    // A listed record's path and name come from the portal and are looked up
    // and written locally: refuse ".." components, NUL, and a name that is
    // empty, ".", ".." or holds a separator.
    static bool isSafeCloudRecord(const std::string& path, const std::string& name);
};
