// studio.js: the studio's page. It keeps the strokes as a marker raster of
// the full image (one byte a pixel, 0 for no seed, k for model k), sends it
// whole after every stroke, and draws what the server sends back: velk's
// own rendering and its label map. Selections are points in the image, so
// that they carry over to every new segmentation and to the full image.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const PALETTE = ["#e6194b", "#3cb44b", "#4363d8", "#f58231", "#911eb4", "#42d4f4", "#f032e6",
  "#bfef45"];
const MAX_UNDO = 40;

const $ = (id) => document.getElementById(id);
const state = {
  width: 0, height: 0, workWidth: 0, workHeight: 0, scale: 1,
  markers: null, strokesImage: null, labels: null, render: null, pixels: null,
  model: 1, tool: "paint", brush: 4, view: "0",
  undo: [], redo: [], selection: [],
  busy: false, dirty: false, lastStrokeAt: 0, sequence: 0,
  zoom: 1, tx: 0, ty: 0,
};
// What a test or the benchmark reads: the round trips from the end of a
// stroke to its drawn result, in milliseconds.
window.studioStats = { roundTrips: [], segmentations: 0, regions: null };
// True once every stroke and setting has come back drawn.
window.studioIdle = () => !state.busy && !state.dirty && state.lastStrokeAt === 0;

function withToken(path) {
  return path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token);
}

async function api(path, options = {}) {
  const response = await fetch(withToken(path), {
    ...options, headers: { "X-Velk-Token": token, ...(options.headers || {}) },
  });
  if (!response.ok) {
    let message = response.status + " " + response.statusText;
    try { message = (await response.json()).error || message; } catch (e) { /* not JSON */ }
    throw new Error(message);
  }
  return response;
}

function showError(error) {
  const box = $("error");
  box.hidden = !error;
  box.textContent = error ? String(error.message || error) : "";
}

// -- settings ------------------------------------------------------------------------------

function coarseness() {
  const k = Math.pow(10, parseFloat($("coarseness").value));
  return parseFloat(k.toPrecision(3));
}

function minSize() {
  return $("classic").checked ? "classic" : $("minsize").value;
}

function showSettings() {
  $("coarseness-value").textContent = String(coarseness());
  const classic = state.classicMinSize;
  $("minsize-value").textContent = $("classic").checked ? "classic (" + classic + " px)"
    : $("minsize").value + " px";
  $("minsize").disabled = $("classic").checked || !state.minSizeKnown;
  $("classic").disabled = !state.minSizeKnown;
  $("brush-value").textContent = String(state.brush);
}

// -- segmenting ------------------------------------------------------------------------------

function requestSegment() {
  if (state.busy) { state.dirty = true; return; }
  state.busy = true;
  state.dirty = false;
  document.body.dataset.busy = "1";
  const sentAt = performance.now();
  const strokeAt = state.lastStrokeAt;
  const query = "/api/segment?k=" + coarseness() + "&z=" + minSize() + "&style=" +
    (state.view === "photo" ? "0" : state.view);
  const phases = { prepared: 0, answered: 0, received: 0, drawn: 0, segment: 0 };
  const body = state.markers.some((v) => v !== 0) ? state.markers : new Uint8Array(0);
  phases.prepared = performance.now() - sentAt;
  api(query, { method: "POST", body })
    .then((r) => { phases.answered = performance.now() - sentAt; return r.arrayBuffer(); })
    .then((buffer) => {
      phases.received = performance.now() - sentAt;
      const summary = unpack(buffer);
      draw();
      showSummary(summary);
      showError(null);
      phases.drawn = performance.now() - sentAt;
      phases.segment = summary.seconds * 1000;
      window.studioStats.phases = phases;
      if (strokeAt > 0 && strokeAt <= sentAt) {
        window.studioStats.roundTrips.push(performance.now() - strokeAt);
        state.lastStrokeAt = 0;
      }
    })
    .catch(showError)
    .finally(() => {
      state.busy = false;
      document.body.dataset.busy = state.dirty ? "1" : "0";
      if (state.dirty) requestSegment();
    });
}

// The answer: a 4-byte length, the JSON summary, the rendering (RGBA) and
// the label map (int32) of the working image.
function unpack(buffer) {
  const length = new DataView(buffer).getUint32(0, true);
  const summary = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length)));
  const pixels = summary.work_width * summary.work_height;
  const offset = 4 + length;
  state.render = new Uint8ClampedArray(buffer, offset, pixels * 4);
  state.labels = new Int32Array(buffer, offset + pixels * 4, pixels);
  return summary;
}

function showSummary(s) {
  state.sequence = s.sequence;
  $("regions").textContent = String(s.regions);
  $("time").textContent = "segmented in " + (s.seconds * 1000).toFixed(0) + " ms";
  $("command").textContent = s.command;
  window.studioStats.segmentations += 1;
  window.studioStats.regions = s.regions;
  document.body.dataset.sequence = String(s.sequence);
  document.body.dataset.regions = String(s.regions);
}

async function rerender() {
  if (state.view === "photo" || !state.labels) { draw(); return; }
  try {
    const r = await api("/api/render?style=" + state.view);
    state.render = new Uint8ClampedArray(await r.arrayBuffer());
    draw();
  } catch (e) { showError(e); }
}

// -- drawing ----------------------------------------------------------------------------------

function draw() {
  const base = $("base").getContext("2d");
  const source = state.view === "photo" || !state.render ? state.pixels : state.render;
  if (source) base.putImageData(new ImageData(source, state.workWidth, state.workHeight), 0, 0);
  drawMask();
}

function selectedLabels() {
  const chosen = new Set();
  if (!state.labels) return chosen;
  for (const [r, c] of state.selection) {
    const wr = Math.floor(r / state.scale), wc = Math.floor(c / state.scale);
    chosen.add(state.labels[wr * state.workWidth + wc]);
  }
  return chosen;
}

function drawMask() {
  const context = $("mask").getContext("2d");
  const image = context.createImageData(state.workWidth, state.workHeight);
  const chosen = selectedLabels();
  if (chosen.size > 0) {
    const data = image.data;
    for (let p = 0; p < state.labels.length; p++) {
      if (chosen.has(state.labels[p])) {
        data[4 * p] = 255; data[4 * p + 1] = 220; data[4 * p + 2] = 0; data[4 * p + 3] = 255;
      }
    }
  }
  context.putImageData(image, 0, 0);
}

function strokeColour(model) {
  const hex = PALETTE[(model - 1) % PALETTE.length];
  return [parseInt(hex.slice(1, 3), 16), parseInt(hex.slice(3, 5), 16), parseInt(hex.slice(5, 7), 16)];
}

// Paints the rows top..bottom of the stroke layer from the marker raster.
function drawStrokes(top = 0, bottom = state.height - 1, left = 0, right = state.width - 1) {
  const data = state.strokesImage.data;
  const colours = [[0, 0, 0, 0]];
  for (let k = 1; k <= 255; k++) colours.push([...strokeColour(k), 255]);
  for (let r = top; r <= bottom; r++) {
    for (let c = left; c <= right; c++) {
      const p = r * state.width + c;
      const colour = colours[state.markers[p]];
      data[4 * p] = colour[0]; data[4 * p + 1] = colour[1]; data[4 * p + 2] = colour[2];
      data[4 * p + 3] = colour[3];
    }
  }
  $("strokes").getContext("2d").putImageData(state.strokesImage, 0, 0, left, top,
    right - left + 1, bottom - top + 1);
}

// -- strokes --------------------------------------------------------------------------------

function imagePoint(event) {
  const rect = $("strokes").getBoundingClientRect();
  return {
    r: Math.floor((event.clientY - rect.top) / rect.height * state.height),
    c: Math.floor((event.clientX - rect.left) / rect.width * state.width),
  };
}

function stamp(r, c, value) {
  const radius = state.brush;
  const top = Math.max(0, r - radius), bottom = Math.min(state.height - 1, r + radius);
  const left = Math.max(0, c - radius), right = Math.min(state.width - 1, c + radius);
  if (top > bottom || left > right) return;
  for (let y = top; y <= bottom; y++) {
    for (let x = left; x <= right; x++) {
      if ((y - r) * (y - r) + (x - c) * (x - c) <= radius * radius) {
        state.markers[y * state.width + x] = value;
      }
    }
  }
  drawStrokes(top, bottom, left, right);
}

function stampLine(from, to, value) {
  const steps = Math.max(1, Math.ceil(Math.hypot(to.r - from.r, to.c - from.c) / Math.max(1, state.brush / 2)));
  for (let i = 1; i <= steps; i++) {
    stamp(Math.round(from.r + (to.r - from.r) * i / steps),
      Math.round(from.c + (to.c - from.c) * i / steps), value);
  }
}

function remember() {
  state.undo.push(state.markers.slice());
  if (state.undo.length > MAX_UNDO) state.undo.shift();
  state.redo = [];
}

function restore(from, to) {
  if (from.length === 0) return;
  to.push(state.markers);
  state.markers = from.pop();
  drawStrokes();
  state.lastStrokeAt = performance.now();
  requestSegment();
}

let stroke = null;
let pan = null;
let spaceHeld = false;

function onPointerDown(event) {
  const viewport = $("viewport");
  if (event.button === 1 || event.button === 2 || (event.button === 0 && spaceHeld)) {
    pan = { x: event.clientX - state.tx, y: event.clientY - state.ty };
    viewport.setPointerCapture(event.pointerId);
    event.preventDefault();
    return;
  }
  if (event.button !== 0 || !state.markers) return;
  const point = imagePoint(event);
  if (state.tool === "select") {
    toggleSelection(point);
    return;
  }
  remember();
  const value = state.tool === "erase" ? 0 : state.model;
  stroke = { last: point, value };
  stamp(point.r, point.c, value);
  viewport.setPointerCapture(event.pointerId);
}

function onPointerMove(event) {
  if (pan) {
    state.tx = event.clientX - pan.x;
    state.ty = event.clientY - pan.y;
    placeStage();
    return;
  }
  if (!stroke) return;
  const point = imagePoint(event);
  stampLine(stroke.last, point, stroke.value);
  stroke.last = point;
}

function onPointerUp() {
  if (pan) { pan = null; return; }
  if (!stroke) return;
  stroke = null;
  state.lastStrokeAt = performance.now();
  requestSegment();
}

// -- selection --------------------------------------------------------------------------------

function toggleSelection(point) {
  if (point.r < 0 || point.c < 0 || point.r >= state.height || point.c >= state.width) return;
  const label = state.labels[Math.floor(point.r / state.scale) * state.workWidth +
    Math.floor(point.c / state.scale)];
  const before = state.selection.length;
  state.selection = state.selection.filter(([r, c]) =>
    state.labels[Math.floor(r / state.scale) * state.workWidth + Math.floor(c / state.scale)] !== label);
  if (state.selection.length === before) state.selection.push([point.r, point.c]);
  drawMask();
  api("/api/select", { method: "POST", body: JSON.stringify(state.selection) })
    .then(() => { document.body.dataset.selection = String(state.selection.length); showError(null); })
    .catch(showError);
}

// -- zoom and pan -----------------------------------------------------------------------------

function placeStage() {
  $("stage").style.transform = "translate(" + state.tx + "px," + state.ty + "px) scale(" + state.zoom + ")";
}

function fit() {
  const viewport = $("viewport").getBoundingClientRect();
  state.zoom = Math.min(viewport.width / state.width, viewport.height / state.height, 1) || 1;
  state.tx = (viewport.width - state.width * state.zoom) / 2;
  state.ty = (viewport.height - state.height * state.zoom) / 2;
  placeStage();
}

function onWheel(event) {
  event.preventDefault();
  const viewport = $("viewport").getBoundingClientRect();
  const x = event.clientX - viewport.left, y = event.clientY - viewport.top;
  const factor = Math.pow(1.0015, -event.deltaY);
  const zoom = Math.min(64, Math.max(0.02, state.zoom * factor));
  state.tx = x - (x - state.tx) * zoom / state.zoom;
  state.ty = y - (y - state.ty) * zoom / state.zoom;
  state.zoom = zoom;
  placeStage();
}

// -- tools, keys ------------------------------------------------------------------------------

function setTool(tool) {
  state.tool = tool;
  for (const name of ["paint", "erase", "select"]) {
    $("tool-" + name).classList.toggle("active", name === tool);
  }
}

function setModel(model) {
  state.model = model;
  document.querySelectorAll(".swatch").forEach((s) => s.classList.toggle("active", Number(s.dataset.model) === model));
  if (state.tool !== "paint") setTool("paint");
}

function setView(view) {
  state.view = view;
  $("view").value = view;
  rerender();
}

function onKey(event) {
  if (event.target.tagName === "INPUT" && event.target.type !== "range") return;
  const key = event.key.toLowerCase();
  if ((event.ctrlKey || event.metaKey) && key === "z") { restore(event.shiftKey ? state.redo : state.undo, event.shiftKey ? state.undo : state.redo); event.preventDefault(); return; }
  if ((event.ctrlKey || event.metaKey) && key === "y") { restore(state.redo, state.undo); event.preventDefault(); return; }
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  if (key >= "1" && key <= "8") setModel(Number(key));
  else if (key === "p") setTool("paint");
  else if (key === "e") setTool("erase");
  else if (key === "s") setTool("select");
  else if (key === "[") { state.brush = Math.max(0, state.brush - 1); $("brush").value = state.brush; showSettings(); }
  else if (key === "]") { state.brush = Math.min(40, state.brush + 1); $("brush").value = state.brush; showSettings(); }
  else if (key === "0") fit();
  else if (key === "v") {
    const views = ["0", "2", "3", "photo"];
    setView(views[(views.indexOf(state.view) + 1) % views.length]);
  } else if (key === "b") setView("0");
  else if (key === "a") setView("2");
  else if (key === "r") setView("3");
  else if (key === "h") setView("photo");
  else if (key === " ") { spaceHeld = true; event.preventDefault(); }
}

// -- loading ----------------------------------------------------------------------------------

async function load() {
  const summary = await (await api("/api/state")).json();
  state.width = summary.width; state.height = summary.height;
  state.workWidth = summary.work_width; state.workHeight = summary.work_height;
  state.scale = summary.scale;
  state.minSizeKnown = summary.min_size;
  state.classicMinSize = summary.classic_min_size;
  state.markers = new Uint8Array(state.width * state.height);
  state.undo = []; state.redo = []; state.selection = [];
  state.labels = null; state.render = null;
  $("name").textContent = summary.name + " (" + summary.width + " \u00d7 " + summary.height + ")";
  $("preview-note").hidden = !summary.preview;
  for (const id of ["base", "mask"]) {
    const canvas = $(id);
    canvas.width = state.workWidth; canvas.height = state.workHeight;
    canvas.style.width = state.width + "px"; canvas.style.height = state.height + "px";
  }
  const strokes = $("strokes");
  strokes.width = state.width; strokes.height = state.height;
  strokes.style.width = state.width + "px"; strokes.style.height = state.height + "px";
  state.strokesImage = strokes.getContext("2d").createImageData(state.width, state.height);
  state.pixels = new Uint8ClampedArray(await (await api("/api/pixels")).arrayBuffer());
  document.querySelectorAll("footer a[data-file]").forEach((a) => { a.href = withToken("/download/" + a.dataset.file); });
  showSettings();
  fit();
  draw();
  requestSegment();
}

async function openImage(file) {
  try {
    await api("/api/open?name=" + encodeURIComponent(file.name), { method: "POST", body: file });
    await load();
  } catch (e) { showError(e); }
}

function setUp() {
  const palette = $("palette");
  PALETTE.forEach((colour, i) => {
    const swatch = document.createElement("span");
    swatch.className = "swatch" + (i === 0 ? " active" : "");
    swatch.style.background = colour;
    swatch.dataset.model = String(i + 1);
    swatch.title = "model " + (i + 1);
    swatch.addEventListener("click", () => setModel(i + 1));
    palette.appendChild(swatch);
  });
  $("tool-paint").addEventListener("click", () => setTool("paint"));
  $("tool-erase").addEventListener("click", () => setTool("erase"));
  $("tool-select").addEventListener("click", () => setTool("select"));
  $("undo").addEventListener("click", () => restore(state.undo, state.redo));
  $("redo").addEventListener("click", () => restore(state.redo, state.undo));
  $("clear").addEventListener("click", () => {
    remember(); state.markers = new Uint8Array(state.width * state.height); drawStrokes();
    state.lastStrokeAt = performance.now(); requestSegment();
  });
  $("brush").addEventListener("input", (e) => { state.brush = Number(e.target.value); showSettings(); });
  for (const id of ["coarseness", "minsize"]) {
    $(id).addEventListener("input", () => showSettings());
    $(id).addEventListener("change", () => { showSettings(); state.lastStrokeAt = performance.now(); requestSegment(); });
  }
  $("classic").addEventListener("change", () => { showSettings(); requestSegment(); });
  $("view").addEventListener("change", (e) => setView(e.target.value));
  $("open").addEventListener("change", (e) => { if (e.target.files[0]) openImage(e.target.files[0]); });
  const viewport = $("viewport");
  viewport.addEventListener("pointerdown", onPointerDown);
  viewport.addEventListener("pointermove", onPointerMove);
  viewport.addEventListener("pointerup", onPointerUp);
  viewport.addEventListener("pointercancel", onPointerUp);
  viewport.addEventListener("wheel", onWheel, { passive: false });
  viewport.addEventListener("contextmenu", (e) => e.preventDefault());
  document.addEventListener("keydown", onKey);
  document.addEventListener("keyup", (e) => { if (e.key === " ") spaceHeld = false; });
  window.addEventListener("resize", fit);
  load().catch(showError);
}

setUp();
