// The placeholder page: asks the program for its platform through the
// window's bridge, shows the answer and listens for events.
const bridge = window.webkit?.messageHandlers?.orvesta;
const token = window.__orvestaToken;

// 32-bit FNV-1a over the bytes of the method's name: the method's id.
function methodId(name) {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode("orvesta/internal/services." + name)) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

const out = document.getElementById("platform");
window.__orvestaReceive = (batch) => {
  for (const ev of JSON.parse(batch)) console.log("event", ev.name);
};

if (!bridge) {
  out.textContent = "No bridge: this page runs outside the program's window.";
} else {
  bridge.postMessage({ token, kind: "events" });
  bridge
    .postMessage({ token, kind: "call", callId: "boot-1", id: methodId("AccountService.Platform"), args: [] })
    .then((text) => {
      const reply = JSON.parse(text);
      out.textContent = "result" in reply
        ? "Running on " + JSON.stringify(reply.result)
        : "The program answered: " + reply.message;
    })
    .catch((err) => { out.textContent = "The bridge refused: " + err; });
}
