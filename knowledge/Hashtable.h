#ifndef TAVORIN_KNOWLEDGE_HASHTABLE_H
#define TAVORIN_KNOWLEDGE_HASHTABLE_H

// The hash table of the knowledge base's parameters (and of the straightforward
// Hough accumulator): open addressing over a prime number of slots.

#include <iostream>
#include <vector>

// Table sizes: each about twice the one before.
extern const int primes[30];
const int kPrimeCount = 30;
const int kInitialPrimeIndex = 10;

// Open addressing with quadratic probing over a prime number of slots; grows
// to the next prime before half of the slots are used. Stores the caller's
// key and value pointers and owns neither. A removed entry keeps its slot
// marked as used until the next growth, so probe walks pass over it.
template <typename Value, typename Key, int (*hash)(Key*), bool (*equals)(Key*, Key*)>
class Hashtable {
public:
  std::vector<bool>* occupied;
  std::vector<Key*>* keys;
  std::vector<Value*>* values;
  int tableSize;
  int primeIndex;
  int numEntries;
  int numUsedSlots;

  Hashtable()
      : tableSize(primes[kInitialPrimeIndex]), primeIndex(kInitialPrimeIndex),
        numEntries(0), numUsedSlots(0) {
    occupied = new std::vector<bool>(tableSize, false);
    keys = new std::vector<Key*>(tableSize, nullptr);
    values = new std::vector<Value*>(tableSize, nullptr);
  }

  ~Hashtable() {
    delete occupied;
    delete keys;
    delete values;
  }

  Hashtable(const Hashtable&) = delete;
  Hashtable& operator=(const Hashtable&) = delete;

  // The slot holding an equal key, else the first never-used slot of the
  // key's probe sequence; -1 only if a full walk finds neither.
  int find(Key* key) {
    const int h = home(key);
    for (long long i = 0; i < tableSize; ++i) {
      const int s = probe(h, i);
      if (!(*occupied)[s]) return s;
      Key* k = (*keys)[s];
      if (k != nullptr && equals(k, key)) return s;
    }
    return -1;
  }

  // Keeps the first value stored under an equal key.
  void insert(Key* key, Value* value) {
    int s = find(key);
    if (s >= 0 && (*occupied)[s]) return;
    if (numUsedSlots + 1 >= tableSize / 2 && primeIndex + 1 < kPrimeCount) {
      resize();
      s = find(key);
    }
    if (s < 0) return;  // no free slot left at the largest size
    (*occupied)[s] = true;
    (*keys)[s] = key;
    (*values)[s] = value;
    ++numEntries;
    ++numUsedSlots;
  }

  Value* retrieve(Key* key) const {
    const int s = locate(key);
    return s < 0 ? nullptr : (*values)[s];
  }

  void remove(Key* key) {
    const int s = locate(key);
    if (s < 0) return;
    --numEntries;
    (*keys)[s] = nullptr;
    (*values)[s] = nullptr;
  }

  void resize() {
    std::cout << "RESIZING!\n";
    std::vector<bool>* oldOccupied = occupied;
    std::vector<Key*>* oldKeys = keys;
    std::vector<Value*>* oldValues = values;
    const int oldSize = tableSize;
    ++primeIndex;
    tableSize = primes[primeIndex];
    numEntries = 0;
    numUsedSlots = 0;
    occupied = new std::vector<bool>(tableSize, false);
    keys = new std::vector<Key*>(tableSize, nullptr);
    values = new std::vector<Value*>(tableSize, nullptr);
    for (int i = 0; i < oldSize; ++i) {
      if (!(*oldOccupied)[i] || (*oldKeys)[i] == nullptr) continue;
      const int s = find((*oldKeys)[i]);
      (*occupied)[s] = true;
      (*keys)[s] = (*oldKeys)[i];
      (*values)[s] = (*oldValues)[i];
      ++numEntries;
      ++numUsedSlots;
    }
    delete oldOccupied;
    delete oldKeys;
    delete oldValues;
  }

private:
  // A negative hash is brought into range as a non-negative remainder.
  int home(Key* key) const {
    int h = hash(key) % tableSize;
    if (h < 0) h += tableSize;
    return h;
  }
  int probe(int h, long long i) const {
    return static_cast<int>((h + i * i) % tableSize);
  }
  // The slot of a live equal key, or -1.
  int locate(Key* key) const {
    const int h = home(key);
    for (long long i = 0; i < tableSize; ++i) {
      const int s = probe(h, i);
      if (!(*occupied)[s]) return -1;
      Key* k = (*keys)[s];
      if (k != nullptr && equals(k, key)) return s;
    }
    return -1;
  }
};

#endif
