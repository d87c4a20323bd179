// What the machine and the process's limits allow: processors and memory.
#pragma once

#include <cstdint>
#include <string>

namespace ct {

// The processors this process may run on (its CPU affinity).
unsigned processors();

// The processor the calling thread runs on, or -1 where the system does
// not say.
int processorhere();

// The physical memory in bytes, or 0 when the system does not say.
uint64_t physical();

// The least of the process's memory limits: its address space and data
// segment limits (RLIMIT_AS, RLIMIT_DATA) and its control group's
// memory.max, where one is set; UINT64_MAX when none is.
uint64_t memlimit();

// The least memory limit of the process's control group and the groups
// above it, memory.max (version 2) or memory.limit_in_bytes (version 1),
// with the system's files under root ("" for the system's own); a limit
// past phys, the physical memory, is none. UINT64_MAX when none is set.
uint64_t grouplimit(const std::string& root, uint64_t phys);

// Whether what the process maps counts against a limit whether it is
// touched or not: an address space or data segment limit (RLIMIT_AS,
// RLIMIT_DATA), or the system's strict overcommit accounting.
bool spacelimited();

// Sets how the C library allocates. Below a huge page, memory comes from
// its heap, where what is freed is used again: by default a block past
// 128 KiB is mapped on its own, which a free unmaps, interrupting every
// processor that runs a thread of the process, and the next such block
// takes fresh pages, a fault for each (the larger ones are the pages
// helpers', which map them themselves). Where address space is not
// limited, the heap grows 8 MiB past each request: each growth (brk) holds
// the process's memory map for writing, which stops every thread's page
// faults meanwhile, and a small log's run grew it 38 times by 128 KiB.
// Under a memory limit, the threads' allocations are also kept in one
// arena: the library would otherwise reserve 64 MiB of address space for
// each thread that allocates, which a limit counts though nothing uses it.
void tunemalloc();

// The memory budget when none is given: half the physical memory, and at
// most three quarters of memlimit().
uint64_t defaultbudget();

}  // namespace ct
