/*
 * Builds a request body by appending pieces to one CXml text. A start operation clears the text
 * and opens the object, the command and attribute operations append to it in call order, and
 * GetXml hands out the result. Nothing tracks nesting: the caller closes a param object with
 * CloseObjAtt and then the outer object with AddMarkup.
 */
#include "cli/CTrayIconXml.h"

void CTrayIconXml::startNew(const std::string& type) {
    mXml.Clear();
    mXml.Add("<obj>", CXml::eMarkup);
    AddNewAtt("type", type);
}

void CTrayIconXml::StartNewUserDefinedXml() { startNew("user-defined"); }

void CTrayIconXml::StartNewDbDefinedXml() { startNew("db"); }

void CTrayIconXml::AddNewAtt(const std::string& id, const std::string& value) {
    mXml.Add("<att id=\"" + id + "\">", CXml::eMarkup);
    AddVal(value);
    mXml.Add("</att>", CXml::eMarkup);
}

void CTrayIconXml::AddVal(const std::string& value) {
    mXml.Add("<val>", CXml::eMarkup);
    mXml.Add(value, CXml::eText);
    mXml.Add("</val>", CXml::eMarkup);
}

void CTrayIconXml::AddMarkup(const std::string& markup) { mXml.Add(markup, CXml::eMarkup); }

void CTrayIconXml::StartAttParamObj() { mXml.Add("<att id=\"param\"><obj>", CXml::eMarkup); }

void CTrayIconXml::CloseObjAtt() { mXml.Add("</obj></att>", CXml::eMarkup); }

// This and the command operations below add just the name attribute, so a start operation must
// come before them and the object stays open for more attributes.
void CTrayIconXml::StatusReportCmd() { AddNewAtt("name", "statusReport"); }

void CTrayIconXml::LogoutCmd() { AddNewAtt("name", "dettachServer"); }

void CTrayIconXml::LoginCmd() { AddNewAtt("name", "attachServer"); }

void CTrayIconXml::ConnectNowCmd() { AddNewAtt("name", "connectServer"); }

void CTrayIconXml::AttachFolderCmd() { AddNewAtt("name", "attachFolderAndSave"); }

void CTrayIconXml::CreateFolderCmd() { AddNewAtt("name", "createFolderAndSave"); }

void CTrayIconXml::SuspendCmd() { AddNewAtt("name", "suspendBackup"); }

void CTrayIconXml::GetUpdatedFoldersList() { AddNewAtt("name", "getUpdatedFolders"); }

void CTrayIconXml::GetGetMultiCmd() { AddNewAtt("name", "get-multi"); }
