/*
 * Manages the heap value, operation table and index behind a Union and hands ownership between
 * instances. Each change of state destroys the old value through the old table before it takes the
 * new one. An empty union points at a table whose operations do nothing, so destroy and clone need
 * no null check.
 */
#include "capi/Union.h"

namespace kiv {

namespace {
void destroyNothing(void*) {}
void* cloneNothing(const void*)
{
    return nullptr;
}
} // namespace

const UnionBase::Operations UnionBase::emptyOperations = {&destroyNothing, &cloneNothing};

UnionBase::UnionBase(const UnionBase& other)
    : _storage(other._ops->clone(other._storage)), _ops(other._ops), _index(other._index)
{
}

UnionBase::UnionBase(UnionBase&& other) noexcept
    : _storage(other._storage), _ops(other._ops), _index(other._index)
{
    other._storage = nullptr;
    other._ops = &emptyOperations;
    other._index = -1;
}

UnionBase::~UnionBase()
{
    _ops->destroy(_storage);
}

void UnionBase::clear()
{
    _ops->destroy(_storage);
    _storage = nullptr;
    _ops = &emptyOperations;
    _index = -1;
}

void UnionBase::copy(const UnionBase& other)
{
    if (&other == this)
        return;
    // The clone is made before the old value is destroyed, so a clone that throws leaves this
    // union as it was.
    void* cloned = other._ops->clone(other._storage);
    _ops->destroy(_storage);
    _storage = cloned;
    _ops = other._ops;
    _index = other._index;
}

void UnionBase::take(UnionBase& other) noexcept
{
    if (&other == this)
        return;
    // The own value goes first; the other's pointer is then moved over without cloning.
    _ops->destroy(_storage);
    _storage = other._storage;
    _ops = other._ops;
    _index = other._index;
    // The source is left empty so that its destructor does not free the value now owned here.
    other._storage = nullptr;
    other._ops = &emptyOperations;
    other._index = -1;
}

void UnionBase::store(int index, void* storage, const Operations* ops)
{
    _ops->destroy(_storage);
    _storage = storage;
    _ops = ops;
    _index = index;
}

} // namespace kiv
