// A second Sparkplug B codec for fbgate's tests: npm's sparkplug-payload
// (the Sparkplug project's JavaScript codec, as Node-RED-style hosts use
// it) decodes each payload given in base64 and prints one JSON line per
// payload: {"metrics": [{"name", "type", "value"}]} (a 64-bit value as its
// decimal text), or {"error": ...}.
//   node sparkplug_decode.js NODE_MODULES_DIR PAYLOAD...
"use strict";
const path = require("path");
const codec = require(path.join(process.argv[2], "sparkplug-payload")).get("spBv1.0");

const plain = (v) => (v !== null && typeof v === "object" && typeof v.toString === "function" ? v.toString() : v);

process.argv.slice(3).forEach((payload) => {
  try {
    const p = codec.decodePayload(Buffer.from(payload, "base64"));
    const metrics = (p.metrics || []).map((m) => ({ name: m.name, type: m.type, value: plain(m.value) }));
    console.log(JSON.stringify({ metrics }));
  } catch (e) {
    console.log(JSON.stringify({ error: String(e) }));
  }
});
