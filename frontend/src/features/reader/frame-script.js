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
    if (waiting || pieces) return;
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

  // A long body goes into the document in pieces, each in a task of its
  // own: the browser styles and lays out what one piece adds before the
  // next comes, so no single task holds the page (which shares this
  // frame's thread) for the whole body. The first piece holds more than a
  // screen. A node weighs one, a text one more per 64 characters, and an
  // image whose load starts as it comes in IMAGE_WEIGHT; a body up to
  // WHOLE_WEIGHT goes in at once, as ordinary mail does. Starting a load
  // costs the frame's thread about half a millisecond on a loaded machine,
  // so the most images a message shows (250) come in more than one task,
  // and a piece starts at most PIECE_WEIGHT / IMAGE_WEIGHT of them.
  var PIECE_WEIGHT = 3000;
  var WHOLE_WEIGHT = 6000;
  var IMAGE_WEIGHT = 24;
  // An element that holds this much text of its own is one run of lines:
  // it goes in whole, since each piece added to it would lay out all of its
  // lines again.
  var LINES_TEXT = 16384;
  // While pieces are still to come the frame reports no height: the first
  // piece's height and the whole body's are the two it sends.
  var pieces = null;
  // Set when the interface no longer shows this frame: no further piece
  // comes in (nor any image of it starts to load).
  var left = false;

  // Each node's weight with its subtree's, in one pass from the leaves up.
  function weigh(root, loading) {
    var weights = new Map();
    var lines = new Set();
    var order = [];
    var todo = [root];
    while (todo.length) {
      var n = todo.pop();
      order.push(n);
      for (var c = n.firstChild; c; c = c.nextSibling) todo.push(c);
    }
    for (var i = order.length - 1; i >= 0; i--) {
      var node = order[i];
      var w = 1;
      if (node.nodeType === 3) w += node.nodeValue.length >> 6;
      else if (loading.has(node)) w = IMAGE_WEIGHT;
      var text = 0;
      for (var k = node.firstChild; k; k = k.nextSibling) {
        w += weights.get(k);
        if (k.nodeType === 3) text += k.nodeValue.length;
      }
      weights.set(node, w);
      if (text >= LINES_TEXT) lines.add(node);
    }
    return { weights: weights, lines: lines };
  }

  // Moves nodes of the parsed body, in document order, into this one until
  // the piece has its weight: a node that does not fit whole goes in as an
  // empty copy, and its children follow into that copy.
  function movePiece(p) {
    var moved = 0;
    var stack = p.stack;
    while (stack.length && moved < PIECE_WEIGHT) {
      var top = stack[stack.length - 1];
      var child = top.from.firstChild;
      if (!child) {
        stack.pop();
        if (stack.length) top.from.parentNode.removeChild(top.from);
        continue;
      }
      var w = p.weights.get(child) || 1;
      var split = !!child.firstChild && !p.lines.has(child);
      if (moved + w <= PIECE_WEIGHT || (moved === 0 && !split)) {
        top.to.appendChild(document.adoptNode(child));
        moved += w;
      } else if (split) {
        var shell = document.importNode(child, false);
        top.to.appendChild(shell);
        moved += 1;
        stack.push({ from: child, to: shell });
      } else {
        break;
      }
    }
    // The images now in this document get their sources back.
    var images = p.images;
    while (p.next < images.length && images[p.next].isConnected && images[p.next].ownerDocument === document) {
      images[p.next].setAttribute("src", p.sources[p.next]);
      p.next++;
    }
    return stack.length === 0;
  }

  function nextPiece() {
    var p = pieces;
    if (!p || left) return;
    if (!movePiece(p)) {
      // Laid out in this task, not with the pieces after it; the next one in
      // a timer, as the page's own tasks are, which take their turn between.
      void document.body.offsetHeight;
      setTimeout(nextPiece, 0);
      return;
    }
    pieces = null;
    whole();
  }

  // The body is all in: its height is final.
  function whole() {
    creep = 0;
    lastStep = 0;
    observe();
    resend();
    setTimeout(send, 0);
    setTimeout(send, 250);
  }

  // The message's body, parsed as a whole document would parse it (a parsed
  // document runs none of its scripts), moved into this one in one step or,
  // when long, in pieces.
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
    var list = [];
    var sources = [];
    for (var i = 0; i < images.length; i++) {
      sources.push(images[i].getAttribute("src"));
      images[i].removeAttribute("src");
      list.push(images[i]);
    }
    waiting = false;
    var weighed = weigh(parsed.body, new Set(list));
    var p = { stack: [{ from: parsed.body, to: body }], weights: weighed.weights, lines: weighed.lines, images: list, sources: sources, next: 0 };
    if (weighed.weights.get(parsed.body) <= WHOLE_WEIGHT) {
      var content = document.createDocumentFragment();
      while (parsed.body.firstChild) content.appendChild(document.adoptNode(parsed.body.firstChild));
      body.appendChild(content);
      p.stack = [];
      movePiece(p);
      whole();
      return;
    }
    pieces = p;
    movePiece(p);
    // The first piece's height, so that the first screen shows while the rest comes.
    creep = 0;
    lastStep = 0;
    observe();
    lastHeight = -1;
    var h = measure();
    if (h >= 0) {
      lastHeight = h;
      window.parent.postMessage({ type: "height", h: h }, "*");
    }
    setTimeout(nextPiece, 0);
  }

  function fromParent(data) {
    if (!data) return;
    if (data.type === "measure") resend();
    else if (data.type === "leave") left = true;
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
