#pragma once
// Writes a command object of the data-set XML form directly as text, for
// the request bodies that are built without data sets: an `obj` with
// attributes whose values it escapes itself (ids are copied as given). Each
// operation appends; the two Start operations begin a new text.
#include "cli/CXml.h"

#include <string>

class CTrayIconXml {
public:
    // `<obj>` and the attribute type = "user-defined".
    void StartNewUserDefinedXml();
    // `<obj>` and the attribute type = "db".
    void StartNewDbDefinedXml();
    void AddNewAtt(const std::string& id, const std::string& value);
    void AddVal(const std::string& value);
    // Markup as it is, such as a closing `</obj>`.
    void AddMarkup(const std::string& markup);
    // `<att id="param"><obj>`.
    void StartAttParamObj();
    // `</obj></att>`.
    void CloseObjAtt();

    // The attribute name = the command's name.
    void StatusReportCmd();
    void LogoutCmd();
    void LoginCmd();
    void ConnectNowCmd();
    void AttachFolderCmd();
    void CreateFolderCmd();
    void SuspendCmd();
    void GetUpdatedFoldersList();
    void GetGetMultiCmd();

    const std::string& GetXml() const { return mXml.GetXml(); }

private:
    void startNew(const std::string& type);

    CXml mXml;
};
