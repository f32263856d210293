// python/velk_module.cc: the Python module velk over the public C API. It
// turns NumPy arrays into runs and results back into arrays, checks what
// Python hands it before the library sees it, and releases the GIL while a
// run works. Each Segmentation owns one run; nothing else is shared.
#include <limits.h>
#include <math.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "include/velk.h"

namespace py = pybind11;

namespace {

// The runs a velk.Segmenter has finished with, kept for its next images: a
// run loaded again reuses the blocks of its image before instead of
// touching fresh pages. Shared by the Segmenter and every Segmentation it
// made, so a Segmentation that outlives its Segmenter still has somewhere
// to go. Any thread; its own lock.
class RunPool {
 public:
  RunPool() : defaults_(velk_create()) {
    if (defaults_ == nullptr) throw std::bad_alloc();
  }
  ~RunPool() {
    release();
    velk_free(defaults_);
  }
  RunPool(const RunPool&) = delete;
  RunPool& operator=(const RunPool&) = delete;
  // A kept run, or null when none is free.
  velk_run* take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty()) return nullptr;
    velk_run* run = spare_.back();
    spare_.pop_back();
    return run;
  }
  // Keeps run for a later image (frees it when it cannot be kept).
  void give(velk_run* run) noexcept {
    velk_set_progress_callback(run, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      spare_.push_back(run);
    } catch (...) {
      velk_free(run);
    }
  }
  void release() {
    std::vector<velk_run*> gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone.swap(spare_);
    }
    for (velk_run* run : gone) velk_free(run);
  }
  size_t kept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return spare_.size();
  }
  // Gives a kept run a new run's settings: those it may take now (the
  // number of models and the sweep's threshold wait for the next load, so
  // this is called before loading and again after).
  void reset_settings(velk_run* run) const {
    for (int setting = 0; setting < 64; setting++) {
      int32_t value = 0;
      if (velk_get(defaults_, setting, &value) == VELK_OK) velk_set(run, setting, value);
    }
    velk_set_coarseness(run, 1.0);
  }

 private:
  velk_run* defaults_;  // never loaded: the settings a new run starts with
  std::mutex mutex_;
  std::vector<velk_run*> spare_;
};

struct RunDeleter {
  std::shared_ptr<RunPool> pool;  // null: the run is freed
  void operator()(velk_run* run) const {
    if (pool)
      pool->give(run);
    else
      velk_free(run);
  }
};
using OwnedRun = std::unique_ptr<velk_run, RunDeleter>;

// Raises the Python exception for a failed call, with the library's reason.
// Memory is MemoryError, a file not written (when the caller says so) an
// OSError, everything else a RuntimeError: the arguments the library could
// refuse were checked before it was called.
[[noreturn]] void raise_status(int status, const std::string& text, bool write_is_os_error) {
  if (status == VELK_ERROR_MEMORY || (write_is_os_error && status == VELK_ERROR_WRITE)) {
    PyErr_SetString(status == VELK_ERROR_MEMORY ? PyExc_MemoryError : PyExc_OSError, text.c_str());
    throw py::error_already_set();
  }
  throw std::runtime_error(text);
}

[[noreturn]] void raise_failure(const velk_run* run, int status, const char* what) {
  raise_status(status, std::string(what) + ": " + velk_message(run), false);
}

std::string dtype_name(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t d = 0; d < a.ndim(); d++) {
    if (d > 0) s += ", ";
    s += std::to_string(a.shape(d));
  }
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// Anything NumPy can view as an array (numpy.asarray): a Python list of
// ints becomes int64 and is then refused for its dtype, which names the fix;
// an object whose __array__ raises, or one too large to copy, raises its
// own error (MemoryError for the second), not one of ours.
py::array as_array(const py::object& obj) {
  return py::module_::import("numpy").attr("asarray")(obj).cast<py::array>();
}

// The markers as the library takes them, int32, packed, top row first.
// Checked here, so that a negative or too large value names its pixel and
// the caller gets a ValueError instead of a failed run. Model k is label k
// and the other regions' labels follow, all in 32 bits: the largest model
// number is INT32_MAX less the pixel count, as the library takes it.
template <class T>
std::vector<int32_t> checked_markers(const py::array& a) {
  const unsigned long long most =
      (unsigned long long)(INT32_MAX) - (unsigned long long)(a.shape(0)) * a.shape(1);
  const auto m = a.unchecked<T, 2>();
  std::vector<int32_t> out(size_t(m.shape(0)) * size_t(m.shape(1)));
  size_t p = 0;
  for (py::ssize_t r = 0; r < m.shape(0); r++) {
    for (py::ssize_t c = 0; c < m.shape(1); c++, p++) {
      const T v = m(r, c);
      // Compared in the widest types: no cast before the range is known.
      const bool negative = std::is_signed<T>::value && (long long)(v) < 0;
      if (negative || (unsigned long long)(v) > most) {
        throw py::value_error(
            "markers: the value at row " + std::to_string(r) + ", column " + std::to_string(c) +
            " is " + std::to_string(v) +
            (negative ? "; model numbers are 0 (no seed) or above"
                      : "; model numbers and the other regions' labels must fit in 32 bits: "
                        "at most " +
                            std::to_string(most) + " for this image"));
      }
      out[p] = int32_t(v);  // 0..most, below INT32_MAX, checked above
    }
  }
  return out;
}

std::vector<int32_t> markers_of(const py::object& obj, py::ssize_t height, py::ssize_t width) {
  py::array a = as_array(obj);
  const char kind = a.dtype().kind();
  if (kind != 'i' && kind != 'u') {
    throw py::type_error(
        "markers must be an array of integers (0 for no seed, k > 0 for model k), "
        "not " +
        dtype_name(a));
  }
  if (a.ndim() != 2 || a.shape(0) != height || a.shape(1) != width) {
    throw py::value_error("markers of shape " + shape_text(a) + " for an image of " +
                          std::to_string(height) + " x " + std::to_string(width) +
                          " pixels: they must be (" + std::to_string(height) + ", " +
                          std::to_string(width) + ")");
  }
  // Read as stored below: another byte order is swapped first.
  if (!a.dtype().attr("isnative").cast<bool>())
    a = as_array(a.attr("astype")(a.dtype().attr("newbyteorder")("=")));
  switch (a.itemsize() * (kind == 'i' ? 1 : -1)) {
    case 1:
      return checked_markers<int8_t>(a);
    case 2:
      return checked_markers<int16_t>(a);
    case 4:
      return checked_markers<int32_t>(a);
    case 8:
      return checked_markers<int64_t>(a);
    case -1:
      return checked_markers<uint8_t>(a);
    case -2:
      return checked_markers<uint16_t>(a);
    case -4:
      return checked_markers<uint32_t>(a);
    case -8:
      return checked_markers<uint64_t>(a);
  }
  throw py::type_error("markers of dtype " + dtype_name(a) + " are not supported");
}

bool is_path(const py::object& obj) {
  return py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj) ||
         py::hasattr(obj, "__fspath__");
}

// str, bytes or os.PathLike, encoded as the file system wants it.
std::string file_name(const py::object& path, const char* who) {
  const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
  std::string name = encoded;
  if (name.find('\0') != std::string::npos)
    throw py::value_error(std::string(who) + ": embedded null byte in the file name");
  return name;
}

[[noreturn]] void raise_os_error(const velk_run* run, const char* who) {
  const std::string text = std::string(who) + ": " + velk_message(run);
  PyErr_SetString(PyExc_OSError, text.c_str());
  throw py::error_already_set();
}

// Ctrl-C and the progress= callable while a long call works without the
// GIL: the run's progress callback takes the GIL back to check for signals
// (on the main thread, where Python handles them, at most every 20 ms) and
// to tell the callable; either one raising cancels the call, and the
// exception is raised once the call has returned. Other threads, without a
// callable, never take the GIL from here: that would serialise a pool.
class Watch {
 public:
  explicit Watch(py::object progress) : progress_(std::move(progress)) {
    tell_ = !progress_.is_none();
    const py::module_ threading = py::module_::import("threading");
    const py::object main_ident = threading.attr("main_thread")().attr("ident");
    signals_ = main_ident.equal(threading.attr("get_ident")());
  }
  ~Watch() {
    if (caught_) {
      py::gil_scoped_acquire gil;  // a Python object, released with the GIL
      caught_.reset();
    }
  }

  void attach(velk_run* run) {
    if (tell_ || signals_) velk_set_progress_callback(run, &Watch::call, this);
  }

  // With the GIL, once the call has returned: raises what the callback
  // caught, if anything.
  void raise_caught() {
    if (!caught_) return;
    std::unique_ptr<py::error_already_set> e = std::move(caught_);
    e->restore();
    throw py::error_already_set();
  }

 private:
  static int call(void* user, const char* stage, double fraction) {
    Watch& w = *static_cast<Watch*>(user);
    const bool tell = w.tell_ && fraction >= 0;
    if (!tell) {
      if (!w.signals_) return 0;
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t ms = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
      if (ms - w.checked_ms_ < kCheckMs) return 0;
      w.checked_ms_ = ms;
    }
    py::gil_scoped_acquire gil;
    try {
      if (w.signals_ && PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (tell) w.progress_(stage != nullptr ? py::object(py::str(stage)) : py::none(), fraction);
      return 0;
    } catch (py::error_already_set& e) {
      w.caught_ = std::make_unique<py::error_already_set>(std::move(e));
    } catch (...) {
      PyErr_SetString(PyExc_RuntimeError, "velk: the progress callable failed");
      w.caught_ = std::make_unique<py::error_already_set>();
    }
    return 1;  // nothing may unwind into the library
  }

  static constexpr int64_t kCheckMs = 20;
  py::object progress_;
  bool tell_ = false, signals_ = false;
  int64_t checked_ms_ = 0;
  std::unique_ptr<py::error_already_set> caught_;
};

// SIGTERM and SIGHUP end a process at once by default, and a file half
// written must not outlive it: while the module writes, the temporary files
// in flight are noted, and a handler installed (only over the default
// action, once) removes them and ends the process by the same signal.
namespace in_flight {

constexpr int kSlots = 64;
constexpr size_t kBytes = 4096 + 64;  // a path of PATH_MAX and the temporary suffix
char path[kSlots][kBytes];
std::atomic<int> state[kSlots];  // 0 free, 1 being filled, 2 in flight: lock-free
constexpr int kSignals[] = {SIGTERM, SIGHUP};

void on_signal(int sig) {
  for (int k = 0; k < kSlots; k++)
    if (state[k].load() == 2) unlink(path[k]);
  raise(sig);  // the default action, restored by SA_RESETHAND
}

void note(void*, const char* name, int flying) {
  const size_t length = strlen(name);
  for (int k = 0; k < kSlots; k++) {
    int free_slot = 0;
    if (flying && length < kBytes && state[k].compare_exchange_strong(free_slot, 1)) {
      memcpy(path[k], name, length + 1);
      state[k].store(2);
      return;
    }
    if (!flying && state[k].load() == 2 && strcmp(path[k], name) == 0) {
      state[k].store(0);
      return;
    }
  }
}

void watch(velk_run* run) {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kSignals) {
      struct sigaction old;
      if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
          old.sa_handler != SIG_DFL)
        continue;
      struct sigaction sa;
      memset(&sa, 0, sizeof sa);
      sa.sa_handler = on_signal;
      sigemptyset(&sa.sa_mask);
      for (int other : kSignals) sigaddset(&sa.sa_mask, other);
      sa.sa_flags = SA_RESETHAND;
      sigaction(sig, &sa, nullptr);
    }
  });
  velk_set_temporary_files(run, note, nullptr);
}

}  // namespace in_flight

// One row of Segmentation.table(), in the columns and order of velk -R.
struct TableRow {
  int32_t label;
  int64_t pixels;
  double mean_red, mean_green, mean_blue;
  int32_t first_row, last_row, first_column, last_column;
  int32_t model;
};

// skimage.graph.RAG (skimage.future.graph.RAG before scikit-image 0.20),
// else networkx.Graph, which cut_threshold takes but merge_hierarchical
// does not. Without networkx, an ImportError that names the package.
py::object rag_class() {
  for (const char* where : {"skimage.graph", "skimage.future.graph"}) {
    try {
      py::module_ m = py::module_::import(where);
      if (py::hasattr(m, "RAG")) return m.attr("RAG");
    } catch (py::error_already_set&) {
      // Not installed, or too old a version: try the next.
    }
  }
  try {
    return py::module_::import("networkx").attr("Graph");
  } catch (py::error_already_set& e) {
    throw py::import_error("Segmentation.rag needs networkx (Debian: python3-networkx): " +
                           py::str(e.value()).cast<std::string>());
  }
}

class Segmentation {
 public:
  Segmentation(OwnedRun run, int width, int height)
      : run_(std::move(run)), width_(width), height_(height) {}

  py::tuple shape() const { return py::make_tuple(height_, width_); }

  // Runs call on the run without the GIL, one call at a time, and raises
  // for its failure; the reason is taken before another thread's call can
  // replace it.
  template <class Call>
  void locked(const char* what, Call call, bool write_is_os_error = false) {
    int status;
    std::string reason;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(mutex_);
      status = call(run_.get());
      if (status != VELK_OK) reason = velk_message(run_.get());
    }
    if (status != VELK_OK)
      raise_status(status, std::string(what) + ": " + reason, write_is_os_error);
  }

  int n_models() const {
    int32_t n = 0;
    velk_get(run_.get(), VELK_NMODELS, &n);
    return n > 0 ? int(n) : 0;
  }

  py::array_t<uint8_t> render(int style, bool white_borders, bool show_seeds) {
    if (style < 0 || style > 3) {
      throw py::value_error(
          "style must be 0 (borders over the pixels), 1 (black borders on "
          "white), 2 (borders over the mean colours) or 3 (random colours), "
          "not " +
          std::to_string(style));
    }
    py::array_t<uint8_t> out({py::ssize_t(height_), py::ssize_t(width_), py::ssize_t(4)});
    uint8_t* dst = out.mutable_data();
    locked("velk: rendering failed", [&](velk_run* run) {
      velk_set(run, VELK_SORTIE, style);
      velk_set(run, VELK_BORDER_COLOR, white_borders ? 1 : 0);
      velk_set(run, VELK_SHOW_MODELS, show_seeds ? 1 : 0);
      return velk_render(run, dst, 0);
    });
    return out;
  }

  int n_exports() {
    if (exports_ >= 0) return exports_;
    int count = 0;
    locked("velk: counting the exports failed",
           [&](velk_run* run) { return velk_export_count(run, &count); });
    exports_ = count;
    return count;
  }

  py::array_t<uint8_t> export_image(py::ssize_t k) {
    const int count = n_exports();
    if (k < 0 || k >= count) {
      throw py::index_error("export " + std::to_string(k) + " of " + std::to_string(count) +
                            ": k counts from 0 (the largest) to n_exports - 1");
    }
    py::array_t<uint8_t> out({py::ssize_t(height_), py::ssize_t(width_), py::ssize_t(4)});
    uint8_t* dst = out.mutable_data();
    const int index = int(k);  // below count, an int
    locked("velk: the export failed",
           [&](velk_run* run) { return velk_export_image(run, index, dst, 0); });
    return out;
  }

  // The label map, made on first use and kept: read-only, so that the
  // copy every later call hands out stays the run's answer.
  // The array does not own its labels: a capsule does, and NumPy will not
  // make writeable again a view of something that is not (setflags on an
  // array of its own memory would).
  py::array_t<int32_t> labels() {
    if (labels_) return py::reinterpret_borrow<py::array_t<int32_t>>(labels_);
    const size_t n = size_t(width_) * size_t(height_);
    int32_t* dst = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
    if (dst == nullptr) throw std::bad_alloc();  // MemoryError
    py::capsule owner(dst, [](void* p) { free(p); });
    py::array_t<int32_t> out({py::ssize_t(height_), py::ssize_t(width_)}, dst, owner);
    locked("velk: the label map failed",
           [&](velk_run* run) { return velk_labels(run, dst, 0, nullptr); });
    out.attr("setflags")(py::arg("write") = false);
    labels_ = out;
    return out;
  }

  // The region count, from the table the first time (then kept).
  py::ssize_t n_regions() {
    if (regions_ < 0) regions();
    return regions_;
  }

  // One call on the run: the size, then the rows, which the library keeps
  // between the two, so the table is made once.
  std::vector<velk_region> regions() {
    std::vector<velk_region> rows;
    locked("velk: the region table failed", [&](velk_run* run) {
      size_t count = 0;
      int status = velk_regions(run, nullptr, 0, &count);
      if (status == VELK_OK) {
        rows.resize(count);
        status = velk_regions(run, rows.data(), count, &count);
      }
      return status;
    });
    regions_ = py::ssize_t(rows.size());
    return rows;
  }

  // Returned as a plain array so that the signature help() shows reads
  // numpy.ndarray, not the C++ name of the row type.
  py::array table() {
    const std::vector<velk_region> rows = regions();
    py::array_t<TableRow> out(py::ssize_t(rows.size()));
    TableRow* dst = out.mutable_data();
    for (const velk_region& g : rows) {
      *dst++ = TableRow{g.label,     g.pixels,   g.mean_red,     g.mean_green,  g.mean_blue,
                        g.first_row, g.last_row, g.first_column, g.last_column, g.model};
    }
    return out;
  }

  std::vector<velk_adjacent> adjacent_rows() {
    std::vector<velk_adjacent> rows;
    locked("velk: the adjacency failed", [&](velk_run* run) {
      size_t count = 0;
      int status = velk_adjacency(run, nullptr, 0, &count);
      if (status == VELK_OK) {
        rows.resize(count);
        status = velk_adjacency(run, rows.data(), count, &count);
      }
      return status;
    });
    return rows;
  }

  py::array adjacency() {
    const std::vector<velk_adjacent> rows = adjacent_rows();
    py::array_t<velk_adjacent> out(py::ssize_t(rows.size()));
    if (!rows.empty()) memcpy(out.mutable_data(), rows.data(), rows.size() * sizeof(velk_adjacent));
    return out;
  }

  // The table's columns under the names and conventions of
  // skimage.measure.regionprops_table: the bounding box's ends exclusive.
  py::dict regionprops() {
    const std::vector<velk_region> rows = regions();
    const py::ssize_t n = py::ssize_t(rows.size());
    py::array_t<int32_t> label(n), box[4];
    py::array_t<int64_t> area(n);
    py::array_t<double> mean[3];
    for (auto& b : box) b = py::array_t<int32_t>(n);
    for (auto& m : mean) m = py::array_t<double>(n);
    for (py::ssize_t i = 0; i < n; i++) {
      const velk_region& g = rows[size_t(i)];
      label.mutable_at(i) = g.label;
      area.mutable_at(i) = g.pixels;
      box[0].mutable_at(i) = g.first_row;
      box[1].mutable_at(i) = g.first_column;
      box[2].mutable_at(i) = g.last_row + 1;  // at most the height: no overflow
      box[3].mutable_at(i) = g.last_column + 1;
      mean[0].mutable_at(i) = g.mean_red;
      mean[1].mutable_at(i) = g.mean_green;
      mean[2].mutable_at(i) = g.mean_blue;
    }
    py::dict out;
    out["label"] = label;
    out["area"] = area;
    for (int k = 0; k < 4; k++) out[("bbox-" + std::to_string(k)).c_str()] = box[k];
    for (int k = 0; k < 3; k++) out[("intensity_mean-" + std::to_string(k)).c_str()] = mean[k];
    return out;
  }

  // The adjacency as the graph scikit-image's RAG functions read: skimage's
  // own RAG class where it is installed (its merge_nodes is what
  // merge_hierarchical calls), else a plain networkx.Graph.
  py::object rag(const std::string& mode, double sigma) {
    const bool similarity = mode == "similarity";
    if (!similarity && mode != "distance") {
      throw py::value_error("mode must be 'distance' or 'similarity', not " +
                            py::repr(py::str(mode)).cast<std::string>());
    }
    if (!(sigma > 0) || !isfinite(sigma)) {
      throw py::value_error("sigma must be a finite number greater than 0, not " +
                            py::repr(py::float_(sigma)).cast<std::string>());
    }
    const py::object graph = rag_class()();
    const std::vector<velk_region> rows = regions();
    const std::vector<velk_adjacent> pairs = adjacent_rows();
    // Each label's mean colour, for the edges' colour distances. The sums
    // are whole numbers that the table's means divide: rounding the product
    // gives them back exactly, and the mean is then the sum over the count,
    // as skimage's rag_mean_color computes it.
    std::vector<std::array<double, 3>> mean_of;
    for (const velk_region& g : rows) {
      const double means[3] = {g.mean_red, g.mean_green, g.mean_blue};
      py::array_t<double> total(3), mean_colour(3);
      std::array<double, 3> m;
      for (int k = 0; k < 3; k++) {
        total.mutable_at(k) = nearbyint(means[k] * double(g.pixels));
        m[k] = mean_colour.mutable_at(k) = total.at(k) / double(g.pixels);
      }
      if (size_t(g.label) >= mean_of.size()) mean_of.resize(size_t(g.label) + 1);
      mean_of[size_t(g.label)] = m;
      py::list labels;
      labels.append(g.label);
      py::dict attributes;
      attributes["labels"] = labels;
      attributes["pixel count"] = g.pixels;
      attributes["total color"] = total;
      attributes["mean color"] = mean_colour;
      graph.attr("add_node")(g.label, **attributes);
    }
    for (const velk_adjacent& e : pairs) {
      const std::array<double, 3>& a = mean_of[size_t(e.a)];
      const std::array<double, 3>& b = mean_of[size_t(e.b)];
      const double distance = sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                   (a[2] - b[2]) * (a[2] - b[2]));
      py::dict attributes;
      attributes["weight"] = similarity ? exp(-distance * distance / sigma) : distance;
      attributes["count"] = e.pairs;
      graph.attr("add_edge")(e.a, e.b, **attributes);
    }
    return graph;
  }

  void write_labels(const py::object& path) { write_file(path, "write_labels", velk_write_labels); }
  void write_regions(const py::object& path) {
    write_file(path, "write_regions", velk_write_regions);
  }
  void write_adjacency(const py::object& path) {
    write_file(path, "write_adjacency", velk_write_adjacency);
  }

  // The files the command line writes with -L, -R and -A, through the same
  // calls, so that their bytes are the command line's.
  void write_file(const py::object& path, const char* what, int (*write)(velk_run*, const char*)) {
    const std::string name = file_name(path, what);
    if (name.empty()) {  // as open("") fails: a file that cannot be written is an OSError
      PyErr_SetString(PyExc_FileNotFoundError,
                      (std::string(what) + ": the file name is empty").c_str());
      throw py::error_already_set();
    }
    locked(
        what,
        [&](velk_run* run) {
          in_flight::watch(run);
          return write(run, name.c_str());
        },
        true);
  }

  std::string repr() const {
    return "<velk.Segmentation of " + std::to_string(height_) + " x " + std::to_string(width_) +
           " pixels>";
  }

 private:
  OwnedRun run_;
  int width_, height_;
  // Made or counted on first use (the segmentation does not change); read
  // and set with the GIL held.
  int exports_ = -1;
  py::ssize_t regions_ = -1;
  py::object labels_;  // null until made
  // The renderings put back the forest and move its lagging copies: one
  // call at a time on a run, even when threads share the object.
  std::mutex mutex_;
};

OwnedRun new_run() {
  OwnedRun run(velk_create());
  if (!run) throw std::bad_alloc();
  return run;
}

// The image as an array the library can read: uint8, (H, W, 3 or 4), rows of
// packed pixels at a positive stride. Anything else of the right type and
// shape (a view of every other column, flipped rows, a Fortran order array)
// is copied.
py::array checked_image(const py::object& image) {
  py::array a = as_array(image);
  if (a.dtype().kind() != 'u' || (a.itemsize() != 1 && a.itemsize() != 2)) {
    throw py::type_error("image must be a uint8 or uint16 array, not " + dtype_name(a) +
                         " (floats in 0..1: skimage.util.img_as_ubyte; 12-bit data in integers: "
                         "image.astype(numpy.uint16) with depth=12)");
  }
  if (a.ndim() != 2 && (a.ndim() != 3 || (a.shape(2) != 3 && a.shape(2) != 4))) {
    throw py::value_error("image of shape " + shape_text(a) +
                          ": it must be (height, width) for grey, (height, width, 3) for RGB or "
                          "(height, width, 4) for RGBA");
  }
  if (a.shape(0) == 0 || a.shape(1) == 0) {
    throw py::value_error("image of shape " + shape_text(a) + " has no pixels");
  }
  if (a.shape(0) > INT_MAX || a.shape(1) > INT_MAX) {
    throw py::value_error("image of shape " + shape_text(a) + " is too large for velk");
  }
  const py::ssize_t item = a.itemsize();
  const py::ssize_t channels = a.ndim() == 3 ? a.shape(2) : 1;
  const bool packed_rows = (a.ndim() == 2 || a.strides(2) == item) &&
                           a.strides(1) == channels * item &&
                           a.strides(0) >= a.shape(1) * channels * item;
  // NumPy's own copy: a view too large to copy (a broadcast one) raises its
  // MemoryError.
  if (!packed_rows) a = py::module_::import("numpy").attr("ascontiguousarray")(a).cast<py::array>();
  return a;
}

// depth= as the library's VELK_DEPTH: None the classic rounding, "range",
// or 9 to 16 significant bits.
int32_t depth_setting(const py::object& depth) {
  if (depth.is_none()) return 0;
  if (py::isinstance<py::str>(depth) && depth.cast<std::string>() == "range") return -1;
  if (PyIndex_Check(depth.ptr()) && !py::isinstance<py::bool_>(depth)) {
    const long long v = depth.cast<long long>();
    if (v >= 9 && v <= 16) return int32_t(v);
  }
  throw py::value_error("depth must be None, \"range\" or 9 to 16 significant bits, not " +
                        py::repr(depth).cast<std::string>());
}

// How the image is read: depth (from depth_setting, so within bounds) and
// strict reading.
void set_reading(velk_run* run, int32_t deep, bool strict) {
  velk_set(run, VELK_DEPTH, deep);
  velk_set(run, VELK_STRICT, strict ? 1 : 0);
}

// An integer argument (a NumPy one too) of least to most units, named
// name; kinds says what else the argument takes, for the message. A bool is
// refused: min_size=True is a mistake, not one pixel.
int32_t whole_argument(const py::object& v, const char* name, int64_t least, int64_t most,
                       const char* kinds, const char* units) {
  if (!PyIndex_Check(v.ptr()) || py::isinstance<py::bool_>(v)) {
    throw py::type_error(std::string(name) + " must be " + kinds + ", not " +
                         py::str(py::type::of(v).attr("__name__")).cast<std::string>());
  }
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!index) throw py::error_already_set();
  const py::int_ value(index);
  if (value < py::int_(least) || value > py::int_(most)) {
    throw py::value_error(std::string(name) + " must be " + std::to_string(least) + " to " +
                          std::to_string(most) + units + ", not " +
                          py::repr(v).cast<std::string>());
  }
  return value.cast<int32_t>();
}

// The sweep's threshold: None for the classic one (-1 to the library), else
// 0 to 2147483647 pixels.
int32_t min_region_size(const py::object& min_size) {
  if (min_size.is_none()) return -1;
  return whole_argument(min_size, "min_size", 0, INT32_MAX, "an int or None", " pixels");
}

// velk.segment on a run: a new one, or one a Segmenter kept (pool not
// null), whose settings are put back to a new run's first.
std::unique_ptr<Segmentation> segment_on(OwnedRun run, const RunPool* pool, const py::object& image,
                                         double coarseness, const py::object& markers,
                                         const py::object& min_size, const py::object& threads,
                                         const py::object& progress, const py::object& depth,
                                         bool strict) {
  if (!(coarseness > 0) || !isfinite(coarseness)) {
    throw py::value_error("coarseness must be a finite number greater than 0, not " +
                          py::repr(py::float_(coarseness)).cast<std::string>());
  }
  const int32_t sweep = min_region_size(min_size);
  const int32_t thread_count = whole_argument(threads, "threads", 1, 64, "an int", "");
  if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
    throw py::type_error("progress must be a callable (stage, fraction), or None");
  const int32_t deep = depth_setting(depth);
  if (pool != nullptr) pool->reset_settings(run.get());
  Watch watch(progress);
  watch.attach(run.get());
  set_reading(run.get(), deep, strict);
  velk_set(run.get(), VELK_THREADS, thread_count);  // the loading runs on them too
  int status;
  int width = 0, height = 0;
  if (is_path(image)) {
    // Through velk's readers, which keep the file's Orientation for the
    // files the run writes.
    const std::string name = file_name(image, "velk.segment");
    {
      py::gil_scoped_release release;
      status = velk_load_file(run.get(), name.c_str());
    }
    if (status == VELK_ERROR_MEMORY) raise_failure(run.get(), status, "velk.segment");
    if (status != VELK_OK) raise_os_error(run.get(), "velk.segment");
    velk_size(run.get(), &width, &height);
  } else {
    const py::array a = checked_image(image);
    height = int(a.shape(0)), width = int(a.shape(1));  // checked_image checked them
    const size_t stride = size_t(a.strides(0));         // positive: checked or made C order
    const int channels = a.ndim() == 3 ? int(a.shape(2)) : 1;
    {
      py::gil_scoped_release release;
      if (a.itemsize() == 2) {
        status = velk_load_samples16(run.get(), static_cast<const uint16_t*>(a.data()), width,
                                     height, channels, stride);
      } else {
        const uint8_t* pixels = static_cast<const uint8_t*>(a.data());
        status = channels == 4   ? velk_load_rgba(run.get(), pixels, width, height, stride)
                 : channels == 3 ? velk_load_rgb(run.get(), pixels, width, height, stride)
                                 : velk_load_grey(run.get(), pixels, width, height, stride);
      }
    }
    watch.raise_caught();
    if (status != VELK_OK) raise_failure(run.get(), status, "velk: loading the image failed");
  }
  std::vector<int32_t> seeds;
  if (!markers.is_none()) seeds = markers_of(markers, height, width);

  const char* stage = "velk: the segmentation failed";
  {
    py::gil_scoped_release release;
    if (pool != nullptr) {
      // Loaded: all of them now, the reading's own as they were asked.
      pool->reset_settings(run.get());
      set_reading(run.get(), deep, strict);
    }
    status = velk_set_coarseness(run.get(), coarseness);
    if (status == VELK_OK) status = velk_set(run.get(), VELK_MIN_REGION_SIZE, sweep);
    if (status == VELK_OK) status = velk_set(run.get(), VELK_THREADS, thread_count);
    if (status == VELK_OK && !seeds.empty()) {
      stage = "velk: the markers were refused";
      status = velk_set_markers(run.get(), seeds.data());
    }
    if (status == VELK_OK) {
      stage = "velk: the segmentation failed";
      status = velk_segment(run.get());
    }
  }
  watch.raise_caught();
  // A signal that came between two checks, or after the last one.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  if (status != VELK_OK) raise_failure(run.get(), status, stage);
  velk_set_progress_callback(run.get(), nullptr, nullptr);  // the watch ends here
  return std::make_unique<Segmentation>(std::move(run), width, height);
}

std::unique_ptr<Segmentation> segment(const py::object& image, double coarseness,
                                      const py::object& markers, const py::object& min_size,
                                      const py::object& threads, const py::object& progress,
                                      const py::object& depth, bool strict) {
  return segment_on(new_run(), nullptr, image, coarseness, markers, min_size, threads, progress,
                    depth, strict);
}

// velk.Segmenter: velk.segment over runs that are kept for the next image.
class Segmenter {
 public:
  Segmenter() : pool_(std::make_shared<RunPool>()) {}
  std::unique_ptr<Segmentation> segment(const py::object& image, double coarseness,
                                        const py::object& markers, const py::object& min_size,
                                        const py::object& threads, const py::object& progress,
                                        const py::object& depth, bool strict) {
    velk_run* kept = pool_->take();
    OwnedRun run(kept != nullptr ? kept : velk_create(), RunDeleter{pool_});
    if (!run) throw std::bad_alloc();
    return segment_on(std::move(run), pool_.get(), image, coarseness, markers, min_size, threads,
                      progress, depth, strict);
  }
  void release_memory() {
    py::gil_scoped_release release;
    pool_->release();
  }
  size_t kept_runs() const { return pool_->kept(); }

 private:
  std::shared_ptr<RunPool> pool_;
};

py::array_t<uint8_t> imread(const py::object& path, const py::object& depth, bool strict) {
  const std::string name = file_name(path, "velk.imread");
  const int32_t deep = depth_setting(depth);
  OwnedRun run = new_run();
  set_reading(run.get(), deep, strict);
  int status;
  {
    py::gil_scoped_release release;
    status = velk_load_file(run.get(), name.c_str());
  }
  if (status == VELK_ERROR_MEMORY) raise_failure(run.get(), status, "velk.imread");
  if (status != VELK_OK) raise_os_error(run.get(), "velk.imread");
  int width = 0, height = 0;
  velk_size(run.get(), &width, &height);
  py::array_t<uint8_t> out({py::ssize_t(height), py::ssize_t(width), py::ssize_t(4)});
  uint8_t* dst = out.mutable_data();
  {
    py::gil_scoped_release release;
    status = velk_pixels(run.get(), dst, 0);
  }
  if (status != VELK_OK) raise_failure(run.get(), status, "velk.imread");
  return out;
}

const char* const kModuleDoc = R"(velk: segments colour images into regions of similar colour.

Every pixel starts as a region of its own; the pairs of neighbouring pixels
are visited from the lowest contrast to the highest, and two regions merge
when a statistical test on their mean colours accepts it. A last sweep joins
each small region with the region on its left. Seeds (markers) bias the
result: pixels of one model end in one region.

The results are the command line's, pixel for pixel: velk.imread reads a
TIFF, PNG or JPEG as the command line does, and a Segmentation renders and exports the images
the command line writes.

Functions release the GIL while they work, and separate calls share nothing,
so a thread pool segments several images at once.

Functions
---------
segment(image, *, coarseness=1.0, markers=None, min_size=None, threads=1, depth=None,
        strict=False) -> Segmentation
imread(path, *, depth=None, strict=False) -> numpy.ndarray
Segmenter() -> an object whose segment() reuses the memory of the images before
)";

const char* const kSegmenterDoc =
    R"(Segments image after image, reusing the memory of the images before.

A Segmenter keeps each run it has finished with: the run that made a
Segmentation is kept once that Segmentation is gone, and the next
segment() loads its image into that run, whose large blocks (the records,
the colours, the couples, the renderings: about 50 bytes a pixel of its
largest image) then need no fresh pages. Each result is exactly
velk.segment's. One run is kept per Segmentation alive at once, so a
thread pool sharing one Segmenter keeps one run per thread; drop (or
let go of) each Segmentation before the next image for its run to be
reused. release_memory() frees the kept runs; so does the Segmenter's end,
once its Segmentations are gone too.

    segmenter = velk.Segmenter()
    for path in paths:
        segmenter.segment(path).write_labels(path + ".labels.tif")
)";

const char* const kSegmenterSegmentDoc = R"(velk.segment, on a kept run when there is one.

The same arguments and the same result as velk.segment: the run's settings
are a new run's before the image is loaded.
)";

const char* const kSegmentDoc = R"(Segments one colour image into regions.

Parameters
----------
image : numpy.ndarray of uint8 or uint16, shape (H, W), (H, W, 3) or (H, W, 4), or a path
    The pixels, red, green, blue (and alpha; RGB is read as opaque), or grey
    (read as R = G = B), row 0 the top row; uint16 samples are made 8 bits
    as depth says. Any strides: a view is copied when its pixels are not
    packed within the rows. A str, bytes or os.PathLike is a TIFF, PNG or
    JPEG file (told by its content) read as velk.imread reads it; the run
    then keeps its Orientation (a JPEG's EXIF one) for write_labels, as the
    command line does.
coarseness : float, keyword-only, default 1.0
    Scales every region's bound in the merge test: above 1 merges more (fewer,
    larger regions), below 1 less. A finite number greater than 0.
markers : numpy.ndarray of integers, shape (H, W), keyword-only, optional
    Seeds, as for a watershed: 0 for no seed, k > 0 for a seed of model k.
    A region without a model may join a model's region; two models' regions
    never merge. The number of models is the largest value.
min_size : int or None, keyword-only, default None
    The sweep after the merging joins every region of at most min_size
    pixels that it meets to the region on its left; 0 sweeps nothing. None
    is the command line's classic threshold, which depends on the size: 10
    when the image is at most 128 pixels wide or high, else (W // 128) * 10,
    40 at 512 x 512. It is -z of the command line. For superpixels (thousands
    of regions on 512 x 512) lower both: coarseness=0.01, min_size=10.
threads : int, keyword-only, default 1
    The threads the run's stages may use, 1 to 64 (-j of the command line):
    the couples' contrasts and their sort, the renderings without markers
    and the exports split over them; the merging and the other stages stay
    on one.
    Every result is the same for every count; 1 starts no thread.
depth : None, "range" or int, keyword-only, default None
    How 16-bit samples (uint16 arrays, 16-bit TIFF and PNG files) become 8
    bits: None the classic rounding, (v + 128) // 257, which leaves 12-bit
    data (0..4095) near black; an int of 9 to 16, the significant bits,
    0..2**bits - 1 mapped onto 0..255 (depth=12 for 12-bit data); "range",
    the image's smallest to its largest colour sample mapped onto 0..255.
    Both round to the nearest, halves up; alpha follows the same map. It is
    -d of the command line.
strict : bool, keyword-only, default False
    For a path: refuse (OSError) a TIFF of which any strip or tile fails to
    decode, instead of reading it as far as it goes. It is -E 1 of the
    command line.
progress : callable, keyword-only, optional
    Called as progress(stage, fraction) while the run works: fraction 0
    when a stage ("ordering couples", "merging") begins, then whole
    thousandths up to 1 as it goes, and progress(None, 1.0) when it ends
    (enough for a tqdm bar). An exception it raises stops the run and is
    raised by segment.

Returns
-------
Segmentation
    The result. It holds the run, about 36 bytes per pixel (40 once labels
    is made), until it is released.

Raises
------
TypeError
    image is not a uint8 array, markers not an integer array, min_size
    neither an int nor None, or threads not an int.
ValueError
    image of another shape or without pixels, markers of another shape than
    (H, W), with a negative value or with one above 2147483647 - H * W (the
    other regions' labels follow the models' in 32 bits), coarseness not
    finite and above 0, min_size below 0 or above 2147483647, threads
    below 1 or above 64.
OSError
    image is a path to a file that cannot be read as an RGB TIFF.
MemoryError
    The run could not have the memory it needs.
KeyboardInterrupt
    Ctrl-C (SIGINT) during the call, on the main thread: the run stops
    within a fraction of a second and nothing of it is kept.
RuntimeError
    Any other failure of the library, with its reason.

Examples
--------
>>> import numpy as np, velk
>>> image = np.zeros((4, 6, 3), np.uint8); image[:, 3:] = 200
>>> seg = velk.segment(image)
>>> seg.labels.shape, seg.labels.dtype
((4, 6), dtype('int32'))
>>> seg.render(style=3).shape
(4, 6, 4)
)";

const char* const kImreadDoc = R"(Reads a TIFF, PNG or JPEG image through velk's own readers.

The format is told by the file's content, never by its name. The pixels are
the ones the command line segments for the same file, in its order:
libtiff's RGBA reader applies an Orientation tag that flips the rows or the
columns, a JPEG's EXIF Orientation is applied in the same way, and the
images velk writes keep that order (with the input's Orientation tag).
Alpha is 255 where the file has none; a PNG's alpha (or tRNS) is
premultiplied into the colours, as libtiff reads unassociated alpha. PNG
grey is R = G = B, palette its colours, 16 bits rounded to 8; JPEG may be
YCbCr, RGB or grey, baseline or progressive.

Parameters
----------
path : str, bytes or os.PathLike
    The image file.
depth : None, "range" or int, keyword-only, default None
    How 16-bit samples become 8 bits, as for velk.segment (-d).
strict : bool, keyword-only, default False
    Refuse a TIFF of which any strip or tile fails to decode (-E 1).

Returns
-------
numpy.ndarray of uint8, shape (H, W, 4)
    Red, green, blue and alpha, row 0 the top row as velk sees it.

Raises
------
OSError
    The file cannot be opened, read or converted to 8-bit RGBA (a damaged or
    truncated PNG or JPEG, a CMYK JPEG, another format), with velk's reason.
MemoryError
    The image is too large for this machine's memory.
)";

const char* const kRenderDoc = R"(The segmentation image, as the command line writes it.

Parameters
----------
style : int, default 0
    0 region borders over the pixels, 1 black borders on white, 2 borders over
    each region's mean colour, 3 one random colour per region (no borders).
    All four draw a frame around the image (velk -S).
white_borders : bool, default False
    White instead of black borders for styles 0 and 2 (velk -B 1).
show_seeds : bool, default True
    With markers, mark every seed with its model's symbol (velk -b 1).

Returns
-------
numpy.ndarray of uint8, shape (H, W, 4)
    Red, green, blue and alpha, row 0 the top row: the samples of the TIFF
    file that velk writes for the same image and settings.
)";

const char* const kExportDoc = R"(The k-th largest region's image, as velk -P 1 writes it.

Without models the regions are ranked (at most 15, fileRegion<k>.tif);
with models (markers with a value above 0) the model groups: all regions of
one model form one group, every other region a group of its own (at most
25, fileModel<k>.tif).

Parameters
----------
k : int
    0 for the largest, up to n_exports - 1.

Returns
-------
numpy.ndarray of uint8, shape (H, W, 4)
    The region in the colours as read, every other pixel white, inside a
    one-pixel black frame.

Raises
------
IndexError
    k is negative or not below n_exports.
)";

const char* const kLabelsDoc = R"(The label map, as velk -L writes it.

numpy.ndarray of int32, shape (H, W), read-only (copy it to change it).
Every pixel holds the number of its region as render() draws it (with
markers, all regions of one model are one region), row 0 the top row.
Labels are 1..N in the order a region's first pixel comes when the rows are
read top to bottom, each left to right; with markers, model k is label k
(a model without pixels leaves its label unused) and the other regions
follow from n_models + 1. Made on first use.
)";

const char* const kTableDoc = R"(The region table, as velk -R writes it.

Returns
-------
numpy.ndarray, structured, one row per region in label order
    label : int32
    pixels : int64
    mean_red, mean_green, mean_blue : float64
        The means that style 2 paints (it truncates them).
    first_row, last_row, first_column, last_column : int32
        The bounding box, in the label map's coordinates, both ends
        inclusive as in the -R file: the region's last row is last_row.
        skimage.measure.regionprops' bbox ends one past it (exclusive);
        regionprops() gives the box that way.
    model : int32
        The region's model, 0 for none.
)";

const char* const kRegionpropsDoc = R"(The region table in skimage.measure.regionprops_table's form.

Returns
-------
dict of numpy.ndarray, one entry per region in label order, under the names
regionprops_table(labels, image, properties=("label", "area", "bbox",
"intensity_mean")) gives (a pandas.DataFrame takes it as it is)
    label : int32
    area : int64
        The pixel count.
    bbox-0, bbox-1, bbox-2, bbox-3 : int32
        min_row, min_col, max_row, max_col, the ends exclusive as in
        scikit-image: bbox-2 is table()'s last_row + 1, bbox-3 its
        last_column + 1, so image[b0:b2, b1:b3] is the box.
    intensity_mean-0, intensity_mean-1, intensity_mean-2 : float64
        The mean red, green and blue, table()'s mean_red, mean_green and
        mean_blue.
)";

const char* const kRagDoc = R"(The region adjacency graph, as scikit-image's RAG functions read it.

Parameters
----------
mode : {'distance', 'similarity'}, default 'distance'
    The edge weight, as skimage's rag_mean_color sets it: 'distance' the
    Euclidean distance d between the two regions' mean colours (0..255 per
    channel), 'similarity' exp(-d**2 / sigma).
sigma : float, default 255.0
    The scale of 'similarity', a finite number above 0.

Returns
-------
skimage's RAG (skimage.graph.RAG, or skimage.future.graph.RAG before
scikit-image 0.20) where scikit-image is installed, else networkx.Graph
    One node per region, keyed by its label, with the attributes
    rag_mean_color gives: 'labels' ([label]), 'pixel count', 'total color'
    and 'mean color' (float64 arrays of red, green, blue). One edge per row
    of adjacency(), with 'weight' (see mode) and 'count', the number of
    4-adjacent pixel pairs the two regions share (the boundary's length).
    Merging and cutting run on it with the label map:
    skimage's cut_threshold(seg.labels, g, thresh) and
    merge_hierarchical(seg.labels, g, ...) (which merges in the graph: pass
    g.copy() to keep it).

Raises
------
ValueError
    mode is not 'distance' or 'similarity', or sigma not finite and above 0.
ImportError
    networkx is not installed (Debian: python3-networkx).
)";

const char* const kAdjacencyDoc = R"(The region adjacency graph, as velk -A writes it.

Returns
-------
numpy.ndarray, structured, sorted by a, then b
    a, b : int32
        Two labels, a < b, that share at least one pair of 4-adjacent pixels.
    pairs : int64
        The number of such pixel pairs.
)";

const char* const kWriteLabelsDoc = R"(Writes the label map as velk -L does.

A one-channel Deflate TIFF, 16-bit unsigned samples when the largest label
fits, else 32-bit signed, written through a temporary file beside path. The
Orientation tag is the input's when the Segmentation was made from a file
(velk.segment(path)), none for an array.

Parameters
----------
path : str, bytes or os.PathLike
    The file to write; an existing one is replaced once the new one is
    complete.

Raises
------
OSError
    The file could not be written, with velk's reason.
)";

const char* const kWriteRegionsDoc = R"(Writes the region table as velk -R does.

The CSV file of table(), with its header line, written through a temporary
file beside path: the bytes velk -R writes for the same image and settings.

Parameters
----------
path : str, bytes or os.PathLike
    The file to write; an existing one is replaced once the new one is
    complete.

Raises
------
OSError
    The file could not be written, with velk's reason.
)";

const char* const kWriteAdjacencyDoc = R"(Writes the region adjacency as velk -A does.

The CSV file of adjacency(), with its header line, written through a
temporary file beside path: the bytes velk -A writes.

Parameters
----------
path : str, bytes or os.PathLike
    The file to write; an existing one is replaced once the new one is
    complete.

Raises
------
OSError
    The file could not be written, with velk's reason.
)";

}  // namespace

PYBIND11_MODULE(velk, m) {
  // The arrays need NumPy. Without it the import would fail as
  // "initialization failed"; say which interpreter lacks what instead, since
  // the python3 first on the PATH is often not the one the module was built
  // for.
  try {
    py::module_::import("numpy");
  } catch (py::error_already_set& e) {
    const py::module_ sys = py::module_::import("sys");
    const std::string reason = py::str(e.value()).cast<std::string>();
    throw py::import_error(
        "velk needs NumPy, and the interpreter " + sys.attr("executable").cast<std::string>() +
        " (Python " + py::module_::import("platform").attr("python_version")().cast<std::string>() +
        ") cannot import it (" + reason +
        "): install NumPy for that interpreter, or run velk with one that has it (Debian's "
        "/usr/bin/python3 with python3-numpy)");
  }
  PYBIND11_NUMPY_DTYPE(TableRow, label, pixels, mean_red, mean_green, mean_blue, first_row,
                       last_row, first_column, last_column, model);
  PYBIND11_NUMPY_DTYPE(velk_adjacent, a, b, pairs);
  m.doc() = kModuleDoc;
  m.attr("__version__") = velk_version();

  py::class_<Segmentation>(m, "Segmentation", R"(The result of velk.segment.

Attributes
----------
shape : tuple of int
    (H, W), the image's size.
labels : numpy.ndarray of int32, shape (H, W)
    The label map, 1..N (read-only).
n_regions : int
    The number of regions.
n_models : int
    The number of models the markers gave, 0 without markers.
n_exports : int
    How many images export(k) gives.
)")
      .def_property_readonly("shape", &Segmentation::shape, "(H, W), the image's size.")
      .def_property_readonly("n_models", &Segmentation::n_models,
                             "The number of models the markers gave, 0 without markers.")
      .def_property_readonly("n_exports", &Segmentation::n_exports,
                             "How many images export(k) gives: 15 at most without models, 25 "
                             "with them (markers with a value above 0).")
      .def_property_readonly("labels", &Segmentation::labels, kLabelsDoc)
      .def_property_readonly("n_regions", &Segmentation::n_regions,
                             "The number of regions: the rows of table(). The largest label "
                             "too, unless a model has no pixels.")
      .def("table", &Segmentation::table, kTableDoc)
      .def("adjacency", &Segmentation::adjacency, kAdjacencyDoc)
      .def("regionprops", &Segmentation::regionprops, kRegionpropsDoc)
      .def("rag", &Segmentation::rag, kRagDoc, py::kw_only(), py::arg("mode") = "distance",
           py::arg("sigma") = 255.0)
      .def("write_labels", &Segmentation::write_labels, kWriteLabelsDoc, py::arg("path"))
      .def("write_regions", &Segmentation::write_regions, kWriteRegionsDoc, py::arg("path"))
      .def("write_adjacency", &Segmentation::write_adjacency, kWriteAdjacencyDoc, py::arg("path"))
      .def("render", &Segmentation::render, kRenderDoc, py::arg("style") = 0,
           py::arg("white_borders") = false, py::arg("show_seeds") = true)
      .def("export", &Segmentation::export_image, kExportDoc, py::arg("k"))
      .def("__repr__", &Segmentation::repr);

  m.def("segment", &segment, kSegmentDoc, py::arg("image"), py::kw_only(),
        py::arg("coarseness") = 1.0, py::arg("markers") = py::none(),
        py::arg("min_size") = py::none(), py::arg("threads") = 1, py::arg("progress") = py::none(),
        py::arg("depth") = py::none(), py::arg("strict") = false);
  m.def("imread", &imread, kImreadDoc, py::arg("path"), py::kw_only(),
        py::arg("depth") = py::none(), py::arg("strict") = false);

  py::class_<Segmenter>(m, "Segmenter", kSegmenterDoc)
      .def(py::init<>())
      .def("segment", &Segmenter::segment, kSegmenterSegmentDoc, py::arg("image"), py::kw_only(),
           py::arg("coarseness") = 1.0, py::arg("markers") = py::none(),
           py::arg("min_size") = py::none(), py::arg("threads") = 1,
           py::arg("progress") = py::none(), py::arg("depth") = py::none(),
           py::arg("strict") = false)
      .def("release_memory", &Segmenter::release_memory,
           "Frees the runs kept for the next images, and the memory they hold. The "
           "Segmentations already made stay; the next segment() starts a new run.")
      .def_property_readonly("kept_runs", &Segmenter::kept_runs,
                             "How many runs are kept for the next images.");
}
