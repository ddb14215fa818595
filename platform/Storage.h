#pragma once

#include <cstddef>
#include <new>

namespace tessel {

/// Makes the n-th following TryNewArray call fail (n >= 1); 0 switches the injection off.
/// Lets tests reach the storage-failure paths without exhausting memory.
void FailNthAllocation(int n);

/// Consumes one step of the injected failure countdown; true when this allocation must fail.
bool InjectedAllocationFailure();

/// Non-throwing array allocation: nullptr on exhaustion (or an injected failure), so the
/// callers' 0/-1 failure returns are reached instead of an exception. Class types are value-initialised, plain
/// element types are left undefined, as with `new T[n]`.
template <class T>
T* TryNewArray(std::size_t n)
{
    if (InjectedAllocationFailure()) {
        return nullptr;
    }
    return new (std::nothrow) T[n];
}

}  // namespace tessel
