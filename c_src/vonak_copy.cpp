// Hot copies. A plain copy is mdb_env_copy2, which writes the file itself.
// A copy with progress reports cannot be: LMDB offers no callback, so LMDB
// writes the same stream into a pipe instead (mdb_env_copyfd2, on a thread
// of its own) and the calling thread reads it and writes the file, the way
// mdb_env_copy2 would have (a new file, direct I/O where the page size
// allows it), sending a report every copy_report_step bytes or so. The pipe
// costs two memory copies per page on top of the disk's work, which a
// plain copy does not pay, and keeps LMDB's writer lock no longer than a
// plain copy: the two meta pages LMDB writes under it fit in the pipe's
// buffer.
#include "vonak_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The size of the reads from the pipe and of the writes to the file.
constexpr size_t copy_chunk = 1u << 20;
// Progress is told at the copy's start and end, and in between each time
// another step has been written: copy_report_min, or the estimated total
// over copy_reports when that is more.
constexpr uint64_t copy_report_min = 1u << 20;
constexpr uint64_t copy_reports = 100;
// The pipe's buffer, asked for (the system may give less).
constexpr int copy_pipe_bytes = 1 << 20;

// What a copy's option list asks for: [compact], {progress, Pid} and
// {progress, {Pid, Tag}}, Tag the call's Ref when not given.
struct copy_options {
    unsigned int flags = 0;
    bool progress = false;
    ErlNifPid to{};
    ERL_NIF_TERM tag = 0;  // a term of the call's env
};

bool get_copy_options(ErlNifEnv* env, ERL_NIF_TERM list, ERL_NIF_TERM ref, copy_options* o)
{
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, list, &head, &list)) {
        int arity;
        const ERL_NIF_TERM* t;
        if (enif_is_identical(head, ATOM_COMPACT)) {
            o->flags |= MDB_CP_COMPACT;
            continue;
        }
        if (!enif_get_tuple(env, head, &arity, &t) || arity != 2 || !enif_is_identical(t[0], ATOM_PROGRESS))
            return false;
        const ERL_NIF_TERM* pair;
        if (enif_get_local_pid(env, t[1], &o->to)) {
            o->tag = ref;
        } else if (enif_get_tuple(env, t[1], &arity, &pair) && arity == 2 && enif_get_local_pid(env, pair[0], &o->to)) {
            o->tag = pair[1];
        } else {
            return false;
        }
        o->progress = true;
    }
    return enif_is_empty_list(env, list);
}

// 0 when path is a directory with no entries, or the errno that says why not.
int empty_dir(const char* path)
{
    DIR* dir = opendir(path);
    if (!dir)
        return errno;
    int rc = 0;
    while (const dirent* d = readdir(dir)) {
        if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) {
            rc = ENOTEMPTY;
            break;
        }
    }
    closedir(dir);
    return rc;
}

// The data file a copy to path makes, as mdb_env_copy2 names it.
void copy_file_name(const char* path, unsigned int env_flags, char* file, size_t size)
{
    snprintf(file, size, env_flags & MDB_NOSUBDIR ? "%s" : "%s/data.mdb", path);
}

// Flushes a finished copy to the disk, its file and the directory entry
// that names it, so that a copy answered ok survives a power loss (LMDB's
// copy writes the file, with direct I/O where it can, but syncs neither).
// 0 or an errno code.
int sync_copy(const char* path, unsigned int env_flags)
{
    char file[max_path_bytes + sizeof "/data.mdb"];
    copy_file_name(path, env_flags, file, sizeof file);
    char dir[max_path_bytes + 1];
    snprintf(dir, sizeof dir, "%s", path);
    if (env_flags & MDB_NOSUBDIR) {
        char* slash = strrchr(dir, '/');
        if (!slash)
            snprintf(dir, sizeof dir, ".");
        else
            slash[slash == dir ? 1 : 0] = 0;
    }
    int rc = 0;
    for (const char* name : {static_cast<const char*>(file), static_cast<const char*>(dir)}) {
        int fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0)
            rc = rc ? rc : errno;
        if (fd >= 0)
            close(fd);
    }
    return rc;
}

// Removes the data file a failed copy to path made.
void remove_copy(const char* path, unsigned int env_flags)
{
    char file[max_path_bytes + sizeof "/data.mdb"];
    copy_file_name(path, env_flags, file, sizeof file);
    unlink(file);
}

// The pages in use and the page size; inside the pause gate.
int map_in_use(MDB_env* env, uint64_t* bytes, unsigned int* page)
{
    MDB_envinfo info;
    MDB_stat st;
    int rc = mdb_env_info(env, &info);
    if (rc == 0)
        rc = mdb_env_stat(env, &st);
    if (rc == 0) {
        *bytes = (static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
        *page = st.ms_psize;
    }
    return rc;
}

// The reports of one copy: {vonak_copy, Tag, BytesDone, BytesTotal}, made
// in a message environment of its own. total is an estimate (the pages in
// use when the copy began, for a compact copy more than it will write) and
// grows to what was written when that is more; the last report, after the
// copy succeeded, has both equal to its size.
class copy_reports_to {
public:
    copy_reports_to(ErlNifEnv* caller, const copy_options& o, uint64_t total)
        : caller_(caller), o_(o), total_(total), step_(total / copy_reports > copy_report_min ? total / copy_reports
                                                                                           : copy_report_min)
    {
    }
    bool ok() const { return msg_env_ != nullptr; }
    ~copy_reports_to()
    {
        if (msg_env_)
            enif_free_env(msg_env_);
    }
    copy_reports_to(const copy_reports_to&) = delete;
    copy_reports_to& operator=(const copy_reports_to&) = delete;
    // Counts bytes more written; tells when a step has passed since the last report.
    void wrote(uint64_t bytes)
    {
        done_ += bytes;
        if (done_ - told_ >= step_)
            tell();
    }
    void tell()
    {
        if (done_ > total_)
            total_ = done_;
        told_ = done_;
        ERL_NIF_TERM msg = enif_make_tuple4(msg_env_, ATOM_VONAK_COPY, enif_make_copy(msg_env_, o_.tag),
                                            enif_make_uint64(msg_env_, done_), enif_make_uint64(msg_env_, total_));
        enif_send(caller_, &o_.to, msg_env_, msg);
        enif_clear_env(msg_env_);
    }
    // The copy succeeded: its size is the total, told once.
    void finish()
    {
        if (told_ == done_ && total_ == done_)
            return;
        total_ = done_;
        tell();
    }
    uint64_t done() const { return done_; }

private:
    ErlNifEnv* caller_;
    const copy_options& o_;
    ErlNifEnv* msg_env_ = enif_alloc_env();
    uint64_t total_;
    uint64_t step_;
    uint64_t done_ = 0;
    uint64_t told_ = 0;
};

// LMDB's side of a copy through a pipe: mdb_env_copyfd2 into fd, which it
// closes once done, so that the reader sees the end. SIGPIPE is blocked on
// this thread (and on the thread of a compact copy, which inherits the
// mask), so that a reader that stopped early ends the copy with EPIPE.
struct pipe_writer {
    MDB_env* env;
    int fd;
    unsigned int flags;
    int rc;
};

void* pipe_writer_main(void* arg)
{
    auto* w = static_cast<pipe_writer*>(arg);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    w->rc = mdb_env_copyfd2(w->env, w->fd, w->flags);
    close(w->fd);
    return nullptr;
}

// Reads the pipe in to its end and writes what it reads to out in chunks
// of copy_chunk (the last one shorter, a whole number of pages), each read
// into buf, which is aligned for direct I/O. 0, or the errno of the first
// failure.
int pipe_to_file(int in, int out, unsigned char* buf, copy_reports_to& reports)
{
    for (;;) {
        size_t have = 0;
        bool end = false;
        while (have < copy_chunk) {
            ssize_t n = read(in, buf + have, copy_chunk - have);
            if (n > 0)
                have += static_cast<size_t>(n);
            else if (n == 0)
                end = true;
            else if (errno != EINTR)
                return errno;
            if (end)
                break;
        }
        for (size_t at = 0; at < have;) {
            ssize_t n = write(out, buf + at, have - at);
            if (n < 0 && errno != EINTR)
                return errno;
            if (n > 0)
                at += static_cast<size_t>(n);
        }
        reports.wrote(have);
        if (end)
            return 0;
    }
}

// The copy of e into path with reports: LMDB writes into a pipe on a thread
// of its own, this thread moves the stream to the file. An LMDB or errno
// code.
int copy_with_reports(vonak_env* e, const char* path, unsigned int cp_flags, unsigned int page,
                      copy_reports_to& reports)
{
    char file[max_path_bytes + sizeof "/data.mdb"];
    copy_file_name(path, e->flags, file, sizeof file);
    void* mem = enif_alloc(copy_chunk + 4096);
    if (!mem || !reports.ok()) {
        if (mem)
            enif_free(mem);
        return ENOMEM;
    }
    auto* buf = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(mem) + 4095) & ~uintptr_t{4095});
    int out = open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    int fds[2] = {-1, -1};
    int rc = out < 0 ? errno : pipe2(fds, O_CLOEXEC) != 0 ? errno : 0;
    if (rc == 0) {
        // As mdb_env_copy2: the pages are in the page cache already, so the
        // copy's writes bypass it where the page size allows direct I/O.
        long os_page = sysconf(_SC_PAGESIZE);
        int fl = fcntl(out, F_GETFL);
        if (os_page > 0 && page >= static_cast<unsigned long>(os_page) && fl != -1)
            (void)fcntl(out, F_SETFL, fl | O_DIRECT);
        (void)fcntl(fds[1], F_SETPIPE_SZ, copy_pipe_bytes);
        pipe_writer w{e->mdb_env, fds[1], cp_flags, 0};
        ErlNifTid tid;
        rc = enif_thread_create(const_cast<char*>("vonak_copy"), &tid, pipe_writer_main, &w, nullptr);
        if (rc != 0) {
            close(fds[1]);
        } else {
            fds[1] = -1;  // the writer's now
            reports.tell();
            rc = pipe_to_file(fds[0], out, buf, reports);
            // A failed write leaves LMDB blocked on a full pipe: closing the
            // read end ends its copy with EPIPE.
            close(fds[0]);
            fds[0] = -1;
            enif_thread_join(tid, nullptr);
            if (rc == 0)
                rc = w.rc;
        }
    }
    if (fds[0] >= 0)
        close(fds[0]);
    if (fds[1] >= 0)
        close(fds[1]);
    if (out >= 0 && close(out) != 0 && rc == 0)
        rc = errno;
    enif_free(mem);
    return rc;
}

// The size of the file a plain copy to path made.
uint64_t copy_size(const char* path, unsigned int env_flags)
{
    char file[max_path_bytes + sizeof "/data.mdb"];
    copy_file_name(path, env_flags, file, sizeof file);
    struct stat st;
    return stat(file, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A copy on its thread: what the call gave it.
struct copy_job {
    res_ref<vonak_env> env;
    char path[max_path_bytes];
    copy_options o;  // o.tag is a term of msg_env
    ErlNifPid caller;
    ERL_NIF_TERM ref;  // in msg_env
    ErlNifEnv* msg_env;
    vonak_priv* priv;
    reap_node* reap;
};

// The copy of job's environment, admitted by use; the answer's code.
int run_copy(copy_job* job, const env_use& use, uint64_t* bytes)
{
    vonak_env* e = job->env.get();
    const copy_options& o = job->o;
    const char* path = job->path;
    // Counted as a copy while still counted in as a reader, so that a pause
    // sees one or the other; the copy's own read transaction may last long,
    // so it is never waited for, and a resize or a delete meanwhile answers
    // busy. A plain copy (and LMDB's side of one with reports) takes LMDB's
    // writer lock while it writes the meta pages, so it waits for a write
    // transaction in progress, of this process or another, and a writer
    // waits for it meanwhile: that is why a copy runs on a thread of its
    // own, never on a scheduler. It takes no writer record, and direct
    // writes do not run on a scheduler while a copy is counted
    // (vonak_write.cpp).
    vonak_lmdb* l = e->lmdb;
    int rc = 0;
    for (int attempt = 0;; attempt++) {
        gate_use gate(l, gate_kind::reader, use.tix());
        if (!gate.ok())
            return map_lost_code;
        uint64_t total = 0;
        unsigned int page = 0;
        rc = o.progress ? map_in_use(e->mdb_env, &total, &page) : 0;
        if (rc)
            return rc;
        l->copies.fetch_add(1);
        gate.leave();
        rc = e->flags & MDB_NOSUBDIR ? 0 : empty_dir(path);
        bool began_copy = rc == 0;
        if (began_copy && o.progress) {
            copy_reports_to reports(nullptr, o, total);
            rc = copy_with_reports(e, path, o.flags, page, reports);
            if (rc == 0)
                reports.finish();
            *bytes = reports.done();
        } else if (began_copy) {
            rc = mdb_env_copy2(e->mdb_env, path, o.flags);
            *bytes = rc == 0 ? copy_size(path, e->flags) : 0;
        }
        l->copies.fetch_sub(1);
        if (began_copy && rc == 0)
            rc = sync_copy(path, e->flags);
        // LMDB creates the copy's file exclusively and leaves what it wrote
        // when it fails: no partial copy stays to pass for a backup.
        if (began_copy && rc != 0 && rc != EEXIST)
            remove_copy(path, e->flags);
        // Another process grew the map past this one: take its size (the
        // copy is no longer counted) and copy once more.
        if (rc != MDB_MAP_RESIZED || attempt > 0)
            return rc;
        if (!gate.enter(l) || !lmdb_map_retry(l, gate, rc, lmdb_map_seen(l), 0))
            return gate.ok() ? rc : map_lost_code;
    }
}

void* copy_main(void* arg)
{
    auto* job = static_cast<copy_job*>(arg);
    int64_t began = event_clock_ns();
    ERL_NIF_TERM result;
    {
        env_use use(job->env.get());
        if (!use) {
            result = env_closed_term(job->msg_env);
        } else {
            uint64_t bytes = 0;
            int rc = run_copy(job, use, &bytes);
            result = code_term(job->msg_env, rc);
            if (ErlNifEnv* event_env = enif_alloc_env()) {
                event_copy_stop(event_out::thread(event_env), env_who(job->env.get()), job->path,
                                job->o.flags & MDB_CP_COMPACT, bytes, event_clock_ns() - began, rc);
                enif_free_env(event_env);
            }
        }
    }
    send_reply(job->msg_env, &job->caller, job->ref, result);
    enif_free_env(job->msg_env);
    vonak_priv* priv = job->priv;
    reap_node* reap = job->reap;
    job->~copy_job();
    enif_free(job);
    side_thread_end(priv, reap);
    return nullptr;
}

}  // namespace

// nif_env_copy(Ref, Env, Path, Options), on a scheduler: starts a thread
// that copies the environment, as of one snapshot, into Path (an empty
// directory; with no_subdir a file that does not exist yet) while readers
// and writers go on, then answers {vonak, Ref, ok | Error}. Options:
// compact, and {progress, Pid} or {progress, {Pid, Tag}}, which send Pid
// {vonak_copy, Tag, BytesDone, BytesTotal} as the copy goes (Tag: Ref when
// not given). The copy holds the environment open: a close waits for it
// to end. Its end is an event (vonak_events.h).
ERL_NIF_TERM vonak_env_copy(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_env_handle* h;
    char path[max_path_bytes];
    copy_options o;
    if (argc != 4 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &h) ||
        !get_path(env, argv[2], path, sizeof path) || !get_copy_options(env, argv[3], argv[0], &o))
        return enif_make_badarg(env);
    vonak_env* e = h->env;
    {
        env_use use(e);
        if (!use)
            return env_closed_term(env);
    }
    auto* priv = static_cast<vonak_priv*>(enif_priv_data(env));
    void* mem = enif_alloc(sizeof(copy_job));
    ErlNifEnv* msg_env = mem ? enif_alloc_env() : nullptr;
    reap_node* reap = msg_env ? side_thread_begin(priv) : nullptr;
    if (!reap) {
        if (msg_env)
            enif_free_env(msg_env);
        if (mem)
            enif_free(mem);
        return enomem_term(env);
    }
    auto* job = new (mem) copy_job;
    job->env.set(e);
    memcpy(job->path, path, sizeof path);
    job->o = o;
    if (o.progress)
        job->o.tag = enif_make_copy(msg_env, o.tag);
    enif_self(env, &job->caller);
    job->ref = enif_make_copy(msg_env, argv[0]);
    job->msg_env = msg_env;
    job->priv = priv;
    job->reap = reap;
    ErlNifTid tid;
    int rc = enif_thread_create(const_cast<char*>("vonak_copy"), &tid, copy_main, job, nullptr);
    if (rc == 0)
        return ATOM_OK;
    side_thread_failed(priv, reap);
    enif_free_env(msg_env);
    job->~copy_job();
    enif_free(job);
    return lmdb_error_term(env, rc);
}
