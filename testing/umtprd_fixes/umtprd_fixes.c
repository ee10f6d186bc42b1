/*
 * Three mends for Debian's umtprd 1.3.10, the responder of the MTP peer
 * harness (../shared/peers/mtp), loaded into it ahead of the harness's own
 * preload by the `umtprd` script beside this file. All three are faults of
 * that responder that no phone has, and they showed only on a loaded
 * machine: a test's upload stopped for good ("SendObject: timeout writing to
 * device") after the responder had answered one command with
 * InvalidObjectHandle (1 and 2), and a listing showed an object with no
 * name (3).
 *
 * 1. A lock left held by a failed operation. umtprd's operations take its
 *    `inotify_mutex` (a plain mutex shared with its folder watcher) and give
 *    it back before they return, except on some failures: SendObject whose
 *    handle is no longer valid, in its command or its data phase, and
 *    GetObjectHandles of an unknown storage return with it held (fixed
 *    upstream in "Fix deadlock when SendObject / GetObjectHandles fail").
 *    The next operation that locks it, on the same thread, waits for itself
 *    for ever; so do the watcher and the handling of the host going away.
 *    A phone answers a failed command and goes on taking the next one. This
 *    library releases any lock an operation of umtprd's still holds when that
 *    operation's response container leaves: no operation of umtprd holds a
 *    lock while its response is written (they all return first), so a lock
 *    held then was left by the operation that just failed.
 *
 * 2. The echo of umtprd's own deletion taken for the new object of the same
 *    name. DeleteObject removes the file and marks its object deleted at
 *    once; the kernel's report of that removal reaches umtprd's watcher
 *    later, and the watcher looks the name up among the live objects. When
 *    the host has meanwhile sent the next command, an upload under the same
 *    name (what a replacement does: delete, then send the new file), the
 *    watcher marks that new object deleted, and the SendObject that follows
 *    is refused (InvalidObjectHandle, then bug 1). How late the report comes
 *    depends only on when the watcher thread runs, so a busy machine brings
 *    it out. On a phone the handle SendObjectInfo gave stays good for the
 *    SendObject that follows it. This library drops, from what the watcher
 *    reads, the one removal report that each successful remove() of umtprd's
 *    own (from its DeleteObject) causes: umtprd has applied that removal
 *    already, so the report can change nothing but the wrong object. Every
 *    other report, removals by anyone else included, goes through as it came.
 *
 * 3. A file made and gone again listed as an object with no name. The
 *    watcher, handling a creation report, adds an object for the file from
 *    its stat(), whose failure it ignores: when the file is gone by then (a
 *    SendObjectInfo whose object the host deletes at once, or any file made
 *    and removed quickly) it adds an object with no name, which every later
 *    listing shows. A phone lists what its storage holds. This library drops
 *    a creation report whose file is not there when the watcher handles it.
 *
 * For 2 and 3 to judge a report by the state umtprd will handle it in, the
 * watcher handles what one read gave it as one step under umtprd's lock
 * (its `inotify_mutex`, the only mutex umtprd has): the lock is taken when
 * its read returns and given back when it reads again; its own locking in
 * between changes nothing. It used to take and give back the lock for each
 * report, so an operation could run between two reports of one read.
 *
 * Each mend writes a line to umtprd's standard error (its log in the state
 * folder) when it acts.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

/* The calls below, as the next object (the harness's preload, then libc)
 * has them. */
static int (*next_lock)(pthread_mutex_t*);
static int (*next_unlock)(pthread_mutex_t*);
static ssize_t (*next_write)(int, const void*, size_t);
static ssize_t (*next_read)(int, void*, size_t);
static int (*next_remove)(const char*);
static int (*next_inotify_init)(void);
static int (*next_inotify_init1)(int);
static int (*next_inotify_add_watch)(int, const char*, uint32_t);
static int (*next_inotify_rm_watch)(int, int);

static void resolve(void) {
    if (next_lock) return;
    next_unlock = dlsym(RTLD_NEXT, "pthread_mutex_unlock");
    next_write = dlsym(RTLD_NEXT, "write");
    next_read = dlsym(RTLD_NEXT, "read");
    next_remove = dlsym(RTLD_NEXT, "remove");
    next_inotify_init = dlsym(RTLD_NEXT, "inotify_init");
    next_inotify_init1 = dlsym(RTLD_NEXT, "inotify_init1");
    next_inotify_add_watch = dlsym(RTLD_NEXT, "inotify_add_watch");
    next_inotify_rm_watch = dlsym(RTLD_NEXT, "inotify_rm_watch");
    __atomic_store_n(&next_lock, dlsym(RTLD_NEXT, "pthread_mutex_lock"), __ATOMIC_RELEASE);
}

/* ---- whose call it is: umtprd's own code, or a library's */

static uintptr_t program_lo, program_hi;

static int find_program(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    /* The first object is the program itself. */
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD) continue;
        uintptr_t lo = info->dlpi_addr + ph->p_vaddr, hi = lo + ph->p_memsz;
        if (!program_lo || lo < program_lo) program_lo = lo;
        if (hi > program_hi) program_hi = hi;
    }
    return 1;
}

__attribute__((constructor)) static void init(void) {
    resolve();
    dl_iterate_phdr(find_program, NULL);
}

static int from_program(const void* caller) {
    uintptr_t at = (uintptr_t)caller;
    return at >= program_lo && at < program_hi;
}

static void say(const char* text) {
    resolve();
    (void)!next_write(2, text, strlen(text));
}

/* ---- 1: the locks an operation holds */

/* The mutexes umtprd's own code locked on this thread and has not unlocked
 * (it never nests more than one). */
#define MAX_HELD 8
static __thread pthread_mutex_t* held[MAX_HELD];
static __thread int nheld;

/* umtprd's one mutex, once its code has locked it. */
static pthread_mutex_t* umtprd_lock;
/* On the watcher's thread: it holds umtprd_lock for what it read last. */
static __thread int in_batch;

int pthread_mutex_lock(pthread_mutex_t* m) {
    if (!__atomic_load_n(&next_lock, __ATOMIC_ACQUIRE)) resolve();
    if (in_batch && m == umtprd_lock) return 0;
    int r = next_lock(m);
    if (r == 0 && from_program(__builtin_return_address(0))) {
        pthread_mutex_t* none = NULL;
        __atomic_compare_exchange_n(&umtprd_lock, &none, m, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        if (nheld < MAX_HELD) held[nheld++] = m;
    }
    return r;
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
    resolve();
    if (in_batch && m == umtprd_lock) return 0;
    for (int i = nheld - 1; i >= 0; --i) {
        if (held[i] == m) {
            held[i] = held[--nheld];
            break;
        }
    }
    return next_unlock(m);
}

/* A PTP response container, whole: its length, type 3, a response code. */
static int is_response(const unsigned char* b, size_t len) {
    return len >= 12 && len <= 32 && b[4] == 3 && b[5] == 0 &&
           (b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24) == len;
}

ssize_t write(int fd, const void* buf, size_t len) {
    resolve();
    if (nheld > 0 && is_response(buf, len) && from_program(__builtin_return_address(0))) {
        const unsigned char* b = buf;
        char line[160];
        snprintf(line, sizeof line,
                 "[umtprd_fixes] released %d lock(s) held past an operation (response 0x%04x)\n",
                 nheld, b[6] | b[7] << 8);
        while (nheld > 0) next_unlock(held[--nheld]);
        say(line);
    }
    return next_write(fd, buf, len);
}

/* ---- 2: the echoes of umtprd's own removals */

static pthread_mutex_t echo_mu = PTHREAD_MUTEX_INITIALIZER;
static int watch_fd = -1;

/* Watched folders by watch descriptor (the kernel never reuses one on the
 * same inotify instance). */
struct watch {
    int wd;
    char* path;
};
static struct watch* watches;
static int nwatches, capwatches;

/* Paths umtprd removed whose removal report has not been read yet. The
 * kernel queues the report within the removal, so it is read later unless
 * the folder's watch goes first (the harness's preload then holds it back):
 * removals in that folder are forgotten with the watch. */
#define MAX_REMOVED 256
static char* removed[MAX_REMOVED];
static int nremoved;

static void plain_lock(void) {
    resolve();
    next_lock(&echo_mu);
}

static void plain_unlock(void) {
    next_unlock(&echo_mu);
}

/* The index of watch `wd`, or nwatches. Under echo_mu. */
static int watch_index(int wd) {
    int i = 0;
    while (i < nwatches && watches[i].wd != wd) ++i;
    return i;
}

/* Whether `path` is `name` in `folder`. */
static int is_in(const char* path, const char* folder, const char* name) {
    size_t flen = strlen(folder);
    while (flen > 1 && folder[flen - 1] == '/') --flen;
    if (strncmp(path, folder, flen) != 0 || path[flen] != '/') return 0;
    path += flen;
    while (*path == '/') ++path;
    if (!name) return strchr(path, '/') == NULL;
    return strcmp(path, name) == 0;
}

static void forget_removed(int i) {
    free(removed[i]);
    memmove(removed + i, removed + i + 1, (nremoved - i - 1) * sizeof *removed);
    --nremoved;
}

int inotify_init(void) {
    resolve();
    int fd = next_inotify_init();
    if (fd >= 0) watch_fd = fd;
    return fd;
}

int inotify_init1(int flags) {
    resolve();
    int fd = next_inotify_init1(flags);
    if (fd >= 0) watch_fd = fd;
    return fd;
}

int inotify_add_watch(int fd, const char* path, uint32_t mask) {
    resolve();
    int wd = next_inotify_add_watch(fd, path, mask);
    if (wd < 0 || fd != watch_fd) return wd;
    char* copy = strdup(path);
    if (!copy) return wd;
    plain_lock();
    int i = watch_index(wd);
    if (i == nwatches && nwatches == capwatches) {
        int cap = capwatches ? 2 * capwatches : 64;
        struct watch* grown = realloc(watches, cap * sizeof *grown);
        if (grown) {
            watches = grown;
            capwatches = cap;
        }
    }
    if (i < nwatches) {
        free(watches[i].path);
        watches[i].path = copy;
    } else if (nwatches < capwatches) {
        watches[nwatches].wd = wd;
        watches[nwatches++].path = copy;
    } else {
        free(copy);
    }
    plain_unlock();
    return wd;
}

int inotify_rm_watch(int fd, int wd) {
    resolve();
    if (fd == watch_fd) {
        plain_lock();
        int w = watch_index(wd);
        if (w < nwatches) {
            for (int i = nremoved - 1; i >= 0; --i)
                if (is_in(removed[i], watches[w].path, NULL)) forget_removed(i);
            free(watches[w].path);
            watches[w] = watches[--nwatches];
        }
        plain_unlock();
    }
    return next_inotify_rm_watch(fd, wd);
}

int remove(const char* path) {
    resolve();
    int r = next_remove(path);
    if (r != 0 || !from_program(__builtin_return_address(0))) return r;
    int saved = errno;
    char* copy = strdup(path);
    if (copy) {
        plain_lock();
        if (nremoved == MAX_REMOVED) forget_removed(0);
        removed[nremoved++] = copy;
        plain_unlock();
    }
    errno = saved;
    return r;
}

/* Whether `e` reports a removal umtprd made itself; forgets that removal.
 * Under echo_mu. */
static int own_removal(const struct inotify_event* e) {
    if (!(e->mask & IN_DELETE) || !e->len) return 0;
    int w = watch_index(e->wd);
    if (w == nwatches) return 0;
    for (int i = 0; i < nremoved; ++i) {
        if (is_in(removed[i], watches[w].path, e->name)) {
            forget_removed(i);
            return 1;
        }
    }
    return 0;
}

/* Whether `e` reports the creation of a file that is gone again. Under
 * echo_mu. */
static int made_and_gone(const struct inotify_event* e) {
    if (!(e->mask & IN_CREATE) || !e->len) return 0;
    int w = watch_index(e->wd);
    if (w == nwatches) return 0;
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%s", watches[w].path, e->name) >= (int)sizeof path)
        return 0;
    struct stat st;
    return lstat(path, &st) != 0 && errno == ENOENT;
}

ssize_t read(int fd, void* buf, size_t len) {
    resolve();
    if (fd < 0 || fd != watch_fd) return next_read(fd, buf, len);
    for (;;) {
        if (in_batch) {
            in_batch = 0;
            next_unlock(umtprd_lock);
        }
        ssize_t n = next_read(fd, buf, len), o = 0, w = 0;
        if (n <= 0) return n;
        pthread_mutex_t* lock = __atomic_load_n(&umtprd_lock, __ATOMIC_ACQUIRE);
        if (lock) {
            next_lock(lock);
            in_batch = 1;
        }
        unsigned char* b = buf;
        plain_lock();
        while (o + (ssize_t)sizeof(struct inotify_event) <= n) {
            struct inotify_event* e = (struct inotify_event*)(b + o);
            ssize_t size = sizeof *e + e->len;
            if (o + size > n) break;
            if (own_removal(e)) {
                say("[umtprd_fixes] dropped the report of a removal umtprd made itself\n");
            } else if (in_batch && made_and_gone(e)) {
                say("[umtprd_fixes] dropped the report of a file made and gone again\n");
            } else {
                if (w != o) memmove(b + w, b + o, size);
                w += size;
            }
            o += size;
        }
        plain_unlock();
        if (w) {
            if (w < n) memset(b + w, 0, n - w);
            return w;
        }
    }
}
