#pragma once
// Counts the allocations (operator new and the C allocator) made on the threads that ask for
// it: a JACK process thread raises its flag at the end of a cycle, so everything it runs
// until it lowers the flag is counted.
void countAllocationsOnThisThread (bool shouldCount) noexcept;
long allocationsCounted() noexcept;
