#include "search/PQueue.h"

#include <cstdlib>
#include <iostream>

void PQueueExample() {
  PQueue<myLong> queue;
  for (int i = 0; i < 150; ++i) {
    myLong value(std::rand() % 150);
    std::cout << value.value << "\t";
    queue.push(value);
  }
  std::cout << "\n";
  while (!queue.empty()) std::cout << queue.pop().value << "\n";
  std::cout << "\n";
}
