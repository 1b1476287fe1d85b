/*
 * Defines two sentinel errors, each carrying the address of its own static tag.
 */
#include "store/store.h"

namespace pelnik::store {
namespace {
const char kNoRowsTag = 0;
const char kEmailExistsTag = 0;
}  // namespace

const Err ErrNoRows("store: no rows", &kNoRowsTag);
const Err ErrEmailExists("store: email already exists", &kEmailExistsTag);

}  // namespace pelnik::store
