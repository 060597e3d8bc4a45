// The priority queue of the k-d tree's searches, and the long wrapper of its
// demonstration.
#ifndef TAVORIN_SEARCH_PQUEUE_H
#define TAVORIN_SEARCH_PQUEUE_H

#include <cstddef>
#include <utility>
#include <vector>

// Binary max-heap in a vector, ordered by T's operator<. Holds its elements
// by value; one queue belongs to one thread at a time.
template <typename T>
class PQueue {
public:
  std::vector<T> heap;

  bool empty() const { return heap.empty(); }
  int size() const { return static_cast<int>(heap.size()); }

  // The new element goes straight to its place: the slot at the end is only
  // the start of the hole (writing the element there and reading it back
  // would stall on the store).
  void push(T element) {
    heap.emplace_back();
    moveUp(heap.size() - 1, std::move(element));
  }

  // Removes and returns the greatest element; the queue must not be empty.
  // Elements are moved, not copied, as the hole travels.
  T pop() {
    T result = std::move(heap[0]);
    T last = std::move(heap.back());
    heap.pop_back();
    if (heap.empty()) return result;
    // Move the hole at the root down along the greater child.
    std::size_t hole = 0;
    const std::size_t n = heap.size();
    while (2 * hole + 2 < n) {
      const std::size_t right = 2 * hole + 2;
      // The greater child, by arithmetic: which one it is is a coin toss, a
      // branch on it would mispredict half the time.
      const std::size_t child = right - static_cast<std::size_t>(heap[right] < heap[right - 1]);
      heap[hole] = std::move(heap[child]);
      hole = child;
    }
    if (2 * hole + 1 < n) {
      heap[hole] = std::move(heap[2 * hole + 1]);
      hole = 2 * hole + 1;
    }
    moveUp(hole, std::move(last));
    return result;
  }

private:
  // Fills the hole at pos with element, moving lesser parents down.
  void moveUp(std::size_t pos, T element) {
    while (pos > 0) {
      std::size_t parent = (pos - 1) / 2;
      if (!(heap[parent] < element)) break;
      heap[pos] = std::move(heap[parent]);
      pos = parent;
    }
    heap[pos] = std::move(element);
  }
};

// A long wrapper ordered by value; used by the queue demonstration only.
class myLong {
public:
  long value;
  myLong() : value(-1) {}
  explicit myLong(long v) : value(v) {}
  bool operator<(const myLong& other) const { return value < other.value; }
};

void PQueueExample();

#endif
