// Owned Python references and the released interpreter lock, as RAII types.
#pragma once

#include <Python.h>

#include <utility>

namespace ffi {

// One strong reference, dropped exactly once. Use only with the interpreter lock held.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* object) { return PyRef(object); }
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(PyRef&& other) noexcept : object_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  PyRef(const PyRef& other) : object_(other.object_) { Py_XINCREF(object_); }
  PyRef& operator=(const PyRef& other) {
    if (this != &other) reset(borrow(other.object_).release());
    return *this;
  }
  ~PyRef() { reset(); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  void reset(PyObject* object = nullptr) {
    PyObject* old = std::exchange(object_, object);
    Py_XDECREF(old);
  }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// The thread state this thread gave up with the interpreter lock, while it
// runs without it; null while it holds the lock (or never had it).
inline PyThreadState*& released_thread_state() {
  thread_local PyThreadState* state = nullptr;
  return state;
}

// Gives the interpreter lock up for the life of the object; it is taken back
// on every way out of the scope, an exception passing through included.
// Meanwhile released_thread_state() tells where to take it back from, for
// code that needs the lock for a moment (the signal check).
class GilRelease {
 public:
  GilRelease() : outer_(released_thread_state()) { released_thread_state() = PyEval_SaveThread(); }
  ~GilRelease() { PyEval_RestoreThread(std::exchange(released_thread_state(), outer_)); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* outer_;
};

// Runs `work` without the interpreter lock; it must not touch Python objects.
template <class F>
decltype(auto) allow_threads(F&& work) {
  GilRelease released;
  return std::forward<F>(work)();
}

}  // namespace ffi
