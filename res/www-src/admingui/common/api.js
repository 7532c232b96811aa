// Calls of the administration pages to the agent's REST bridge. The session
// travels in the cookie the server set; changes carry the anti-forgery
// token that the server sent with the last GET answer.
"use strict";

const zovraApi = {
  base: "/admingui/api",
  token: "",

  async get(path) {
    const response = await fetch(this.base + path, { credentials: "same-origin" });
    const token = response.headers.get("X-ZOVRA-TOKEN");
    if (token) this.token = token;
    const text = await response.text();
    if (!response.ok) throw new Error(zovraApi.errorText(text, response.status));
    return new DOMParser().parseFromString(text, "text/xml");
  },

  async put(path, xml) {
    const response = await fetch(this.base + path, {
      method: "PUT",
      credentials: "same-origin",
      headers: { "Content-Type": "text/xml", "X-ZOVRA-TOKEN": this.token },
      body: xml,
    });
    const text = await response.text();
    if (!response.ok) throw new Error(zovraApi.errorText(text, response.status));
  },

  // The text of a member reached by ids, as in value(doc, "details", "softwareVersion").
  value(doc, ...ids) {
    let node = doc.documentElement;
    for (const id of ids) {
      node = node && Array.from(node.children).find((c) => c.tagName === "att" && c.getAttribute("id") === id);
      node = node && node.firstElementChild;
    }
    return node && node.tagName === "val" ? node.textContent : "";
  },

  errorText(text, status) {
    const doc = new DOMParser().parseFromString(text, "text/xml");
    const msg = zovraApi.value(doc, "msg");
    return msg || "HTTP " + status;
  },

  escapeXML(text) {
    return String(text).replace(/[<>&"']/g, (c) => "&#" + c.charCodeAt(0) + ";");
  },

  show(id, text, cls) {
    const element = document.getElementById(id);
    element.textContent = text;
    if (cls) element.className = cls;
  },
};
