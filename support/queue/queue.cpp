// The locked intrusive queue: a recursive lock around every link change, a manual-reset not-empty event,
// and a remover that can wait for it while serving calls sent to its thread.
#include <atomic>
#include <new>

#include "platform/sync.h"
#include "zuvst/support.h"

namespace {

using namespace zuvst::platform;

// The not-empty event; waiters hold a reference while they wait, so a deleted queue's event stays valid
// for the waits it ends. refs: the queue's own (given back by ZuQueueDelete) plus one per waiter.
struct QueueEvent {
    // Set by LinkBefore when the queue goes from empty to non-empty, and reset by Unlink when it
    // becomes empty. A woken waiter rechecks the queue under the lock.
    Event event {true, false};
    std::atomic<int> refs {1};
    void Release()
    {
        // Whichever of ZuQueueDelete and the waiters gives back the last reference frees the
        // event, so a wait already under way stays valid after the queue is deleted.
        if (refs.fetch_sub(1) == 1) delete this;
    }
};

RecursiveLock* LockOf(tZUQHEAD* h) { return static_cast<RecursiveLock*>(h->lock); }
// The acquire load pairs with the release store in ZuQueueInitialize and the exchange in
// ZuQueueDelete. A null here means the queue was deleted or never initialized.
QueueEvent* EventOf(tZUQHEAD* h) { return static_cast<QueueEvent*>(__atomic_load_n(&h->event, __ATOMIC_ACQUIRE)); }

// The head doubles as the list's sentinel element: an empty queue's next and prev both point at
// the head itself.
tZUQELM* AsElement(tZUQHEAD* h) { return static_cast<tZUQELM*>(h); }
bool IsEmpty(tZUQHEAD* h) { return h->next == AsElement(h); }

// The lock is recursive, so public calls that hold it can call MoveTo, which takes it again.
struct Locked {
    explicit Locked(tZUQHEAD* h) : lock(LockOf(h)) { lock->Lock(); }
    ~Locked() { lock->Unlock(); }
    RecursiveLock* lock;
};

void LinkBefore(tZUQHEAD* h, tZUQELM* before, tZUQELM* e)
{
    // Checked before linking, so only the empty-to-non-empty transition sets the event.
    const bool wasEmpty = IsEmpty(h);
    e->next = before;
    e->prev = before->prev;
    before->prev->next = e;
    before->prev = e;
    if (wasEmpty)
        if (QueueEvent* ev = EventOf(h)) ev->event.Set();
}

void Unlink(tZUQHEAD* h, tZUQELM* e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    // Nulled links mark the element as out of any queue; MoveTo and IsInZuQueue refuse such
    // elements.
    e->next = e->prev = nullptr;
    if (IsEmpty(h))
        if (QueueEvent* ev = EventOf(h)) ev->event.Reset();
}

// With the lock held: unlinks the first element and releases the lock; null, still locked, when empty.
tZUQELM* TakeFirstAndUnlock(tZUQHEAD* h)
{
    // When empty it returns with the lock still held, so ZuQueueRemoveEx can take an event
    // reference before unlocking.
    if (IsEmpty(h)) return nullptr;
    tZUQELM* e = h->next;
    Unlink(h, e);
    LockOf(h)->Unlock();
    return e;
}

tZUQELM* Find(tZUQHEAD* h, ZUQMATCHPROC match, void* context, bool reverse)
{
    // The match callback runs with the queue's lock held, because every caller takes it first.
    for (tZUQELM* e = reverse ? h->prev : h->next; e != AsElement(h); e = reverse ? e->prev : e->next)
        if (match(e, context)) return e;
    return nullptr;
}

// Links the element in before the first match (scanning from the back with reverse), or at the tail.
void FindAndInsert(tZUQHEAD* h, ZUQMATCHPROC match, void* context, tZUQELM* element, bool reverse)
{
    if (!element) return;
    Locked l(h);
    tZUQELM* before = Find(h, match, context, reverse);
    // With no match the sentinel is the element to link before, which puts the new element at the
    // tail.
    LinkBefore(h, before ? before : AsElement(h), element);
}

BOOL MoveTo(tZUQHEAD* h, tZUQELM* e, bool toHead)
{
    // An element with a null next is not linked (see Unlink), so it is refused before taking the
    // lock.
    if (!e || !e->next) return FALSE;
    Locked l(h);
    // An element already at the requested end is reported as FALSE, the same as an element not
    // found.
    if (IsEmpty(h) || (toHead ? h->next : h->prev) == e) return FALSE;
    bool found = false;
    // A linear scan, so an element of another queue is never relinked into this one.
    for (tZUQELM* p = h->next; p != AsElement(h); p = p->next) found = found || p == e;
    if (!found) return FALSE;
    // Unlinked by hand rather than through Unlink. Here the queue holds at least two elements, so
    // it never becomes empty and the event needs no change.
    e->prev->next = e->next;
    e->next->prev = e->prev;
    LinkBefore(h, toHead ? h->next : AsElement(h), e);
    return TRUE;
}

} // namespace

extern "C" {

BOOL ZuQueueInitialize(tZUQHEAD* head)
{
    // A head that already has an event keeps its lock and event; only the list is reset to empty.
    if (!head->event) {
        auto* ev = new (std::nothrow) QueueEvent;
        auto* lock = new (std::nothrow) RecursiveLock;
        if (!ev || !lock) {
            delete ev;
            delete lock;
            return FALSE;
        }
        head->lock = lock;
        // Published last, with release order, so a thread that sees the event through EventOf also
        // sees the lock pointer.
        __atomic_store_n(&head->event, ev, __ATOMIC_RELEASE);
    }
    head->next = head->prev = AsElement(head);
    return TRUE;
}

void ZuQueueInsert(tZUQHEAD* head, tZUQELM* element)
{
    Locked l(head);
    LinkBefore(head, AsElement(head), element);
}

void ZuQueueInsertHead(tZUQHEAD* head, tZUQELM* element)
{
    Locked l(head);
    LinkBefore(head, head->next, element);
}

tZUQELM* ZuQueueRemoveEx(tZUQHEAD* head, const ZUHANDLE* handles, uint32_t count, uint32_t flags, uint32_t limit,
                         uint32_t* waitResult)
{
    // At most 62 caller handles, because the queue's own event takes slot 0 of the 63-entry wait
    // array.
    if (handles && count > 62) return nullptr;
    if (!handles) count = 0;
    // The low 16 bits of flags are passed as the wake mask. Serving sent calls adds kQsSendMessage
    // so that those calls wake the wait.
    uint32_t wakeMask = flags & 0xFFFF;
    const bool serveSent = flags & ZUQ_WAIT_SERVE_SENT;
    if (serveSent) wakeMask |= kQsSendMessage;
    uint32_t waitBits = 0;
    if (flags & ZUQ_WAIT_ALL) waitBits |= kWaitAll;
    if (flags & ZUQ_WAIT_ALERTABLE) waitBits |= kWaitAlertable; // no asynchronous calls exist here
    if (flags & ZUQ_WAIT_INPUTAVAILABLE) waitBits |= kWaitInputAvailable;
    // Only a finite, nonzero limit needs the clock: 0 never waits and kInfinite never runs out.
    const bool timed = limit != 0 && limit != kInfinite;
    const uint64_t start = timed ? MonotonicMillis() : 0;
    uint32_t remaining = limit;

    LockOf(head)->Lock();
    if (tZUQELM* e = TakeFirstAndUnlock(head)) return e;
    bool keepWaiting = true;
    for (;;) {
        QueueEvent* ev = EventOf(head);
        if (limit == 0 || !ev || !keepWaiting) {
            LockOf(head)->Unlock();
            return nullptr;
        }
        // The reference is taken under the lock, so ZuQueueDelete cannot free the event between
        // the unlock and the wait.
        ev->refs.fetch_add(1);
        LockOf(head)->Unlock();
        keepWaiting = false;
        uint32_t r;
        if (count == 0 && wakeMask == 0 && waitBits == 0) {
            // The plain path waits once for the whole limit. keepWaiting stays false, so if the
            // queue is still empty afterwards the loop returns null.
            r = WaitForObject(&ev->event, limit);
            if (waitResult) *waitResult = r;
        } else {
            WaitObject* objects[63];
            objects[0] = &ev->event;
            for (uint32_t i = 0; i < count; ++i) objects[i + 1] = static_cast<WaitObject*>(handles[i]);
            // Waits for what is left of limit, so repeated waits for sent calls still end on time:
            // limit 1000 with 400 ms spent leaves 600.
            r = MsgWaitForObjects(objects, count + 1, remaining, wakeMask, waitBits);
            if (waitResult) *waitResult = r;
            bool stop = false;
            // The ends are named one by one, before the sent-message cases, though the last branch says the same.
            if (r == kWaitTimeout || (r >= 1 && r <= count)) { // NOLINT(bugprone-branch-clone)
                // A timeout, or one of the caller's handles (results 1 to count), ends the call
                // with null; waitResult says which one.
                stop = true;
            } else if (serveSent && r == kWaitIoCompletion) {
                keepWaiting = true;
            } else if (serveSent && r == count + 1) {
                DeliverSentMessages();
                keepWaiting = true;
            } else if (r != 0) {
                // Any other nonzero result ends the call. A result of 0 is the queue's event,
                // which goes on to retry the take.
                stop = true;
            }
            if (stop) {
                ev->Release();
                return nullptr;
            }
            if (timed) {
                const uint64_t elapsed = MonotonicMillis() - start;
                // Clamped at 0, so an elapsed time beyond the limit cannot wrap the unsigned
                // subtraction.
                remaining = elapsed > limit ? 0 : limit - uint32_t(elapsed);
            }
        }
        ev->Release();
        // A null event means ZuQueueDelete ran, and the head's lock may already be freed, so it is
        // not taken.
        if (!EventOf(head)) return nullptr; // deleted while we waited
        LockOf(head)->Lock();
        if (tZUQELM* e = TakeFirstAndUnlock(head)) return e;
    }
}

tZUQELM* ZuQueueRemove(tZUQHEAD* head, uint32_t limit) { return ZuQueueRemoveEx(head, nullptr, 0, 0, limit, nullptr); }

tZUQELM* ZuQueueRemoveAlertable(tZUQHEAD* head, uint32_t limit)
{
    return ZuQueueRemoveEx(head, nullptr, 0, ZUQ_WAIT_ALERTABLE | ZUQ_WAIT_SERVE_SENT, limit, nullptr);
}

tZUQELM* ZuQueueRemoveTail(tZUQHEAD* head, uint32_t limit)
{
    // Waits at most once: the second pass only takes an element or returns null.
    for (bool waited = false;; waited = true) {
        QueueEvent* ev;
        {
            Locked l(head);
            if (!IsEmpty(head)) {
                tZUQELM* e = head->prev;
                Unlink(head, e);
                return e;
            }
            ev = EventOf(head);
            if (waited || limit == 0 || !ev) return nullptr;
            ev->refs.fetch_add(1);
        }
        // Waits outside the lock while holding a reference, so the event outlives a concurrent
        // ZuQueueDelete.
        WaitForObject(&ev->event, limit);
        ev->Release();
        if (!EventOf(head)) return nullptr;
    }
}

BOOL ZuQueueWait(tZUQHEAD* head, uint32_t limit)
{
    // A quick look without the lock; after the wait, the answer is read the same way.
    if (!IsEmpty(head)) return TRUE;
    QueueEvent* ev = nullptr;
    if (limit != 0) {
        Locked l(head);
        ev = EventOf(head);
        if (ev) ev->refs.fetch_add(1);
    }
    if (ev) {
        WaitForObject(&ev->event, limit);
        ev->Release();
    }
    return IsEmpty(head) ? FALSE : TRUE;
}

void ZuQueueFlush(tZUQHEAD* head)
{
    Locked l(head);
    head->next = head->prev = AsElement(head);
    // Every waiter wakes, finds the queue empty and returns null (ZuQueueWait returns FALSE).
    if (QueueEvent* ev = EventOf(head)) ev->event.Set();
}

void ZuQueueDelete(tZUQHEAD* head)
{
    // Exchanged first, so every later EventOf returns null: new waits refuse, woken waiters give
    // up, and a second delete returns here.
    auto* ev = static_cast<QueueEvent*>(__atomic_exchange_n(&head->event, nullptr, __ATOMIC_ACQ_REL));
    if (!ev) return;
    ev->event.Set(); // every waiter wakes, sees no event and returns null
    RecursiveLock* lock = LockOf(head);
    lock->Lock(); // no other thread is inside an operation once we hold it
    lock->Unlock();
    // Gives back the queue's own reference; the event is freed now or by the last waiter's
    // Release.
    ev->Release();
    head->next = head->prev = AsElement(head);
    head->lock = nullptr;
    delete lock;
}

tZUQELM* ZuQueueFindAndMoveToHead(tZUQHEAD* head, ZUQMATCHPROC match, void* context)
{
    Locked l(head);
    tZUQELM* e = Find(head, match, context, false);
    // MoveTo takes the recursive lock again and rechecks membership. An element already first is
    // not moved but is still returned.
    if (e) MoveTo(head, e, true);
    return e;
}

tZUQELM* ZuQueueFindAndMoveToTail(tZUQHEAD* head, ZUQMATCHPROC match, void* context)
{
    Locked l(head);
    tZUQELM* e = Find(head, match, context, false);
    if (e) MoveTo(head, e, false);
    return e;
}

tZUQELM* ZuQueueFindAndRemove(tZUQHEAD* head, ZUQMATCHPROC match, void* context)
{
    Locked l(head);
    tZUQELM* e = Find(head, match, context, false);
    // Unlink resets the event if this was the last element.
    if (e) Unlink(head, e);
    return e;
}

tZUQELM* ZuQueueFindAndRemoveRev(tZUQHEAD* head, ZUQMATCHPROC match, void* context)
{
    Locked l(head);
    tZUQELM* e = Find(head, match, context, true);
    if (e) Unlink(head, e);
    return e;
}

void ZuQueueFindAndInsert(tZUQHEAD* head, ZUQMATCHPROC match, void* context, tZUQELM* element)
{
    FindAndInsert(head, match, context, element, false);
}

void ZuQueueFindAndInsertRev(tZUQHEAD* head, ZUQMATCHPROC match, void* context, tZUQELM* element)
{
    FindAndInsert(head, match, context, element, true);
}

BOOL IsInZuQueue(tZUQHEAD* head, tZUQELM* element)
{
    // An element with null links was unlinked and belongs to no queue, so the answer needs no
    // lock.
    if (!element || !element->next || !element->prev) return FALSE;
    Locked l(head);
    for (tZUQELM* e = head->next; e != AsElement(head); e = e->next)
        if (e == element) return TRUE;
    return FALSE;
}

BOOL ZuQueueMoveToHead(tZUQHEAD* head, tZUQELM* element) { return MoveTo(head, element, true); }
BOOL ZuQueueMoveToTail(tZUQHEAD* head, tZUQELM* element) { return MoveTo(head, element, false); }
}
