#include "numeric/LinkList.h"

#include "numeric/Matrix.h"

namespace tessel {

void ListNodeAllocationFailed()
{
    // The matrix storage failure's text and code: a silent exit 0 would pass for success.
    MatrixStorageExhausted();
}

}  // namespace tessel
