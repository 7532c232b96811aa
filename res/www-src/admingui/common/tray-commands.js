// The tray command pages of main-tray.html ("#copyLink", "#addToCloudSync"),
// shown in a shell command's window: they read the command through the
// window's "qt_this" bridge, ask the agent's cloud sync and end the command
// with "ok", "error" or "cancel". Plain ES5 with XMLHttpRequest: the tray's
// web view is an older WebKit.
"use strict";

var trayCommands = {
  token: "",

  request: function (method, path, body, done) {
    var xhr = new XMLHttpRequest();
    xhr.open(method, "/admingui/api" + path);
    xhr.withCredentials = true;
    if (body) {
      xhr.setRequestHeader("Content-Type", "text/xml; charset=UTF-8");
      xhr.setRequestHeader("X-ZOVRA-TOKEN", trayCommands.token);
    }
    xhr.onload = function () {
      var token = xhr.getResponseHeader("X-ZOVRA-TOKEN");
      if (token) trayCommands.token = token;
      var doc = new DOMParser().parseFromString(xhr.responseText || "<obj/>", "text/xml");
      done(xhr.status >= 200 && xhr.status < 300, doc);
    };
    xhr.onerror = function () { done(false, null); };
    xhr.send(body || null);
  },

  value: function (doc, id) {
    if (!doc || !doc.documentElement) return "";
    var children = doc.documentElement.children;
    for (var i = 0; i < children.length; ++i) {
      var att = children[i];
      if (att.tagName === "att" && att.getAttribute("id") === id && att.firstElementChild &&
          att.firstElementChild.tagName === "val")
        return att.firstElementChild.textContent;
    }
    return "";
  },

  escapeXML: function (text) {
    return String(text).replace(/[<>&"']/g, function (c) { return "&#" + c.charCodeAt(0) + ";"; });
  },

  att: function (id, text) {
    return "<att id=\"" + id + "\"><val>" + trayCommands.escapeXML(text) + "</val></att>";
  },

  // A cloud sync command with its param object.
  command: function (name, paramClass, members) {
    var param = "";
    for (var key in members) param += trayCommands.att(key, members[key]);
    return "<obj>" + trayCommands.att("type", "user-defined") + trayCommands.att("name", name) +
      "<att id=\"param\"><obj class=\"" + paramClass + "\">" + param + "</obj></att></obj>";
  },

  // The session's token comes with a GET answer; then the command.
  post: function (xml, done) {
    trayCommands.request("GET", "/config/agent/serverType", null, function () {
      trayCommands.request("POST", "/config/cloudsync", xml, done);
    });
  },

  show: function (id) {
    var sections = document.querySelectorAll("section.trayCommand");
    for (var i = 0; i < sections.length; ++i) sections[i].hidden = sections[i].id !== id;
    qt_this.jsShow();
  },

  copyLink: function () {
    var path = qt_this.jsGetPath();
    document.getElementById("copyLinkName").textContent = qt_this.jsGetResourceName();
    trayCommands.show("copyLink");
    trayCommands.post(trayCommands.command("copyLink", "CloudSyncParams", { path: path }), function (ok, doc) {
      // The agent's "CopyLinkResult".
      var link = trayCommands.value(doc, "linkUrl");
      if (ok && link) qt_this.jsClose("ok", link);
      else qt_this.jsClose("error", trayCommands.value(doc, "msg") || "No link");
    });
    document.getElementById("copyLinkCancel").onclick = function () { qt_this.jsClose("cancel", ""); };
  },

  addToCloudSync: function () {
    var path = qt_this.jsGetPath();
    var caching = qt_this.jsGetFolderIsCaching();
    document.getElementById("addPath").textContent = path;
    trayCommands.show("addToCloudSync");
    var add = function (merge, name) {
      var members = { path: path, merge: merge ? "true" : "false", isCaching: caching ? "true" : "false" };
      if (name) members.name = name;
      trayCommands.post(trayCommands.command("addToCloudSync", "AddToCloudSyncParams", members), function (ok, doc) {
        if (ok && doc && doc.documentElement.getAttribute("class") !== "ErrorReport") qt_this.jsClose("ok", "");
        else qt_this.jsClose("error", trayCommands.value(doc, "msg") || "Not added");
      });
    };
    document.getElementById("addMerge").onclick = function () { add(true, ""); };
    document.getElementById("addNew").onclick = function () {
      add(false, document.getElementById("addName").value);
    };
    document.getElementById("addCancel").onclick = function () { qt_this.jsClose("cancel", ""); };
  },

  start: function () {
    if (typeof qt_this === "undefined") return;
    if (location.hash === "#copyLink") trayCommands.copyLink();
    else if (location.hash === "#addToCloudSync") trayCommands.addToCloudSync();
  },
};
