// The priority queue's demonstration, PQueueExample.
#include "search/PQueue.h"

#include <cstdlib>
#include <iostream>

void PQueueExample() {
  const int kValues = 150;  // values below kValues, as many of them
  PQueue<myLong> queue;
  for (int i = 0; i < kValues; ++i) {
    myLong value(std::rand() % kValues);
    std::cout << value.value << "\t";
    queue.push(value);
  }
  std::cout << "\n";
  while (!queue.empty()) std::cout << queue.pop().value << "\n";
  std::cout << "\n";
}
