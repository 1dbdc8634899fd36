(function () {
  "use strict";
  var doc = document.documentElement;
  var lastHeight = -1;
  var lastStep = 0;
  var creep = 0;
  var scale = 1;
  var fittedWidth = 0;
  var viewportWidth = 0;
  var MIN_SCALE = 0.4;
  // A frame made ready ahead of its message has an empty body and waits for
  // the interface to give it the message (once); until then it reports
  // nothing. Its document says so in its head, which no message reaches.
  var waiting = !!(document.head && document.head.querySelector('meta[name="frame-fill"][content="wait"]'));

  function unscale(body) {
    body.style.transform = "";
    body.style.transformOrigin = "";
    body.style.width = "";
    body.style.boxSizing = "";
    scale = 1;
  }

  function remember(vw, sw) {
    viewportWidth = vw;
    fittedWidth = sw;
  }

  function fit() {
    var body = document.body;
    if (!body) return;
    var vw = doc.clientWidth;
    if (!vw) return;
    var sw = scale === 1 ? Math.max(body.scrollWidth, doc.scrollWidth) : body.scrollWidth;
    if (vw === viewportWidth && sw === fittedWidth) return;
    if (scale === 1 && sw <= vw + 1) {
      remember(vw, sw);
      return;
    }
    unscale(body);
    var w = Math.max(body.scrollWidth, doc.scrollWidth);
    if (w <= vw + 1) {
      remember(vw, w);
      return;
    }
    body.style.boxSizing = "border-box";
    body.style.width = w + "px";
    if (body.scrollWidth > w) {
      w = body.scrollWidth;
      body.style.width = w + "px";
    }
    var grown = body.scrollWidth > w + 1;
    var s = vw / w;
    if (grown || s < MIN_SCALE) {
      unscale(body);
      remember(vw, Math.max(body.scrollWidth, doc.scrollWidth));
      return;
    }
    scale = s;
    body.style.transformOrigin = "0 0";
    body.style.transform = "scale(" + s + ")";
    remember(vw, body.scrollWidth);
  }

  function measure() {
    fit();
    var body = document.body;
    if (!body) return -1;
    var cs = window.getComputedStyle(body);
    var margins = (parseFloat(cs.marginTop) || 0) + (parseFloat(cs.marginBottom) || 0);
    var h = Math.ceil(Math.max(body.getBoundingClientRect().height, body.scrollHeight * scale) + margins);
    if (scale !== 1) {
      doc.style.height = h + "px";
    } else {
      doc.style.height = "";
    }
    return h;
  }

  function send() {
    if (waiting) return;
    var h = measure();
    if (h < 0 || h === lastHeight) return;
    var d = lastHeight < 0 ? 0 : h - lastHeight;
    if (d > 0 && d <= 64 && d === lastStep) {
      creep += 1;
      if (creep >= 3) return;
    } else {
      creep = 0;
    }
    lastStep = d;
    lastHeight = h;
    window.parent.postMessage({ type: "height", h: h }, "*");
  }

  function resend() {
    lastHeight = -1;
    send();
  }

  var observer = typeof ResizeObserver === "function" ? new ResizeObserver(send) : null;
  var bodyObserved = false;
  function observe() {
    if (!observer) return;
    if (!bodyObserved && document.body) {
      observer.observe(document.body);
      bodyObserved = true;
    }
  }
  if (observer) observer.observe(doc);
  observe();

  document.addEventListener("DOMContentLoaded", function () {
    observe();
    send();
    // A waiting frame's body exists now: it can take the message.
    if (waiting) window.parent.postMessage({ type: "ready" }, "*");
  });
  window.addEventListener("load", function () {
    observe();
    send();
  });
  setTimeout(send, 0);
  setTimeout(send, 250);
  window.addEventListener("resize", send);
  window.addEventListener("pageshow", resend);
  // Attributes the message gives its html and body elements are added where
  // missing, as the parser does for a document that holds the message.
  function addAttributes(from, to) {
    for (var i = 0; i < from.attributes.length; i++) {
      var a = from.attributes[i];
      if (!to.hasAttribute(a.name)) to.setAttribute(a.name, a.value);
    }
  }

  // The message's body, parsed as a whole document would parse it (a parsed
  // document runs none of its scripts), moved into this one in one step.
  function fill(html) {
    var body = document.body;
    if (!body || typeof DOMParser !== "function") return;
    var parsed = new DOMParser().parseFromString("<!doctype html><html><head></head><body>" + html + "</body></html>", "text/html");
    addAttributes(parsed.documentElement, doc);
    addAttributes(parsed.body, body);
    // An image moved in from another document starts its load again in
    // WebKit, as it is adopted and as it is inserted: images move without
    // their sources, which they get back once they are in this document.
    var images = parsed.body.querySelectorAll("img[src]");
    var sources = [];
    for (var i = 0; i < images.length; i++) {
      sources.push(images[i].getAttribute("src"));
      images[i].removeAttribute("src");
    }
    var content = document.createDocumentFragment();
    while (parsed.body.firstChild) content.appendChild(document.adoptNode(parsed.body.firstChild));
    body.appendChild(content);
    for (var j = 0; j < images.length; j++) images[j].setAttribute("src", sources[j]);
    waiting = false;
    creep = 0;
    lastStep = 0;
    observe();
    resend();
    setTimeout(send, 0);
    setTimeout(send, 250);
  }

  function fromParent(data) {
    if (!data) return;
    if (data.type === "measure") resend();
    else if (data.type === "fill" && waiting && typeof data.body === "string") fill(data.body);
  }
  window.addEventListener("message", function (e) {
    if (e.source !== window.parent || !e.data) return;
    // A port from the interface for what it sends this frame: its messages
    // come straight from the interface, not through the window's routing.
    if (e.data.type === "port" && e.ports && e.ports[0]) {
      e.ports[0].onmessage = function (m) {
        fromParent(m.data);
      };
      return;
    }
    fromParent(e.data);
  });

  document.addEventListener(
    "click",
    function (e) {
      var t = e.target;
      while (t && t.nodeType !== 1) t = t.parentNode;
      var link = t && t.closest ? t.closest("a, area") : null;
      if (!link) return;
      e.preventDefault();
      var href = link.getAttribute("href");
      if (href) window.parent.postMessage({ type: "link", href: href }, "*");
    },
    true
  );
  document.addEventListener(
    "keydown",
    function (e) {
      if (e.key === "Escape") window.parent.postMessage({ type: "key", key: "Escape" }, "*");
    },
    true
  );
})();
