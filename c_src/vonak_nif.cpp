// The roof of the library: the entry the VM loads, the function table,
// and load, upgrade and unload.
#include "vonak_admin.h"
#include "vonak_codec.h"
#include "vonak_copy.h"
#include "vonak_db.h"
#include "vonak_env.h"
#include "vonak_iter.h"
#include "vonak_ro_txn.h"
#include "vonak_subs.h"
#include "vonak_txn.h"
#include "vonak_write.h"

#include <cerrno>

// --- function table -------------------------------------------------------

// Every NIF runs on the calling scheduler and waits for nothing but a few
// short mutexes, with these exceptions. The closing functions wait for a
// worker that may be in the middle of a synced commit, env_sync and
// reader_check for the disk and other processes: dirty I/O. A copy runs on
// a thread of its own, since it waits for LMDB's writer (vonak_copy.cpp).
// A direct write that cannot be short hands its write to
// the worker (vonak_write.h), and a direct read of a large value moves
// itself to a dirty I/O scheduler (vonak_dbi.h).
static ErlNifFunc nif_funcs[] = {
    {"nif_env_open", 3, vonak_env_open, 0},
    {"env_close", 1, vonak_env_close, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"nif_env_close_by_name", 1, vonak_env_close_by_name, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"env_close_all", 0, vonak_env_close_all, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"nif_db_open", 4, vonak_db_open, 0},
    {"nif_put", 4, vonak_put, 0},
    {"nif_put_new", 4, vonak_put_new, 0},
    {"nif_get", 2, vonak_get, 0},
    {"nif_delete", 3, vonak_delete, 0},
    {"nif_delete", 4, vonak_delete, 0},
    {"nif_drop", 2, vonak_drop, 0},
    {"nif_async_put", 4, vonak_async_put, 0},
    {"nif_async_get", 3, vonak_async_get, 0},
    {"nif_update_put", 5, vonak_update_put, 0},
    {"nif_update_get", 3, vonak_update_get, 0},
    {"ro_txn_begin", 1, vonak_ro_txn_begin, 0},
    {"nif_ro_txn_get", 3, vonak_ro_txn_get, 0},
    {"ro_txn_commit", 1, vonak_ro_txn_commit, 0},
    {"ro_txn_abort", 1, vonak_ro_txn_abort, 0},
    {"nif_ro_txn_cursor_open", 2, vonak_ro_txn_cursor_open, 0},
    {"nif_ro_txn_cursor_close", 1, vonak_ro_txn_cursor_close, 0},
    {"nif_ro_txn_cursor_get", 2, vonak_ro_txn_cursor_get, 0},
    {"nif_ro_txn_cursor_next_n", 3, vonak_ro_txn_cursor_next_n, 0},
    {"nif_ro_txn_cursor_count", 1, vonak_ro_txn_cursor_count, 0},
    {"nif_txn_begin", 2, vonak_txn_begin, 0},
    {"nif_txn_put", 5, vonak_txn_put, 0},
    {"nif_txn_get", 4, vonak_txn_get, 0},
    {"nif_txn_commit", 2, vonak_txn_commit, 0},
    {"nif_txn_abort", 2, vonak_txn_abort, 0},
    {"nif_txn_cursor_open", 3, vonak_txn_cursor_open, 0},
    {"nif_txn_cursor_get", 3, vonak_txn_cursor_get, 0},
    {"nif_txn_cursor_put", 4, vonak_txn_cursor_put, 0},
    {"nif_txn_cursor_count", 2, vonak_txn_cursor_count, 0},
    {"nif_txn_cursor_delete", 3, vonak_txn_cursor_delete, 0},
    {"nif_write", 3, vonak_write, 0},
    {"env_sync", 1, vonak_env_sync, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"env_info", 1, vonak_env_info, 0},
    {"env_stat", 1, vonak_env_stat, 0},
    {"nif_db_stat", 1, vonak_db_stat, 0},
    {"reader_check", 1, vonak_reader_check, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"reader_list", 1, vonak_reader_list, 0},
    {"nif_env_copy", 4, vonak_env_copy, 0},
    {"nif_env_set_map_size", 3, vonak_env_set_map_size, 0},
    {"nif_db_delete", 2, vonak_db_delete, 0},
    {"nif_async_write", 3, vonak_async_write, 0},
    {"nif_txn_delete", 4, vonak_txn_delete, 0},
    {"nif_txn_delete", 5, vonak_txn_delete, 0},
    {"nif_txn_write", 3, vonak_txn_write, 0},
    {"limits", 0, vonak_limits, 0},
    {"env_list", 0, vonak_env_list, 0},
    {"commit_events", 1, vonak_commit_events, 0},
    {"txn_adopt", 1, vonak_txn_adopt, 0},
    {"self_waits", 2, vonak_self_waits, 0},
    {"nif_map_grow", 2, vonak_map_grow, 0},
    {"txn_full", 1, vonak_txn_full, 0},
    {"nif_get_many", 2, vonak_get_many, 0},
    {"nif_ro_txn_get_many", 3, vonak_ro_txn_get_many, 0},
    {"nif_iterator", 3, vonak_iterator, 0},
    {"nif_iterator_next", 1, vonak_iterator_next, 0},
    {"nif_iterator_next", 2, vonak_iterator_next, 0},
    {"nif_iterator_close", 1, vonak_iterator_close, 0},
    {"nif_txn_iterator", 4, vonak_txn_iterator, 0},
    {"nif_txn_iterator_next", 3, vonak_txn_iterator_next, 0},
    {"nif_replace", 4, vonak_replace, 0},
    {"nif_pop", 3, vonak_pop, 0},
    {"nif_put_if", 5, vonak_put_if, 0},
    {"nif_delete_range", 4, vonak_delete_range, 0},
    {"nif_delete_range", 3, vonak_delete_range, 0},
    {"nif_subscribe", 5, vonak_subscribe, 0},
    {"nif_unsubscribe", 1, vonak_unsubscribe, 0},
    {"nif_key_encode", 2, vonak_key_encode, 0},
    {"nif_key_decode", 1, vonak_key_decode, 0},
    {"nif_value_decode", 1, vonak_value_decode, 0},
};

// --- load, upgrade, unload ------------------------------------------------

// Atoms and resource types live in globals of this library; a new instance
// loaded from another copy of the file has its own, so upgrade makes them
// too.
static bool subs_ok = false;

static void make_atoms_and_types(ErlNifEnv* env)
{
    make_atoms(env);

    const auto flags = static_cast<ErlNifResourceFlags>(ERL_NIF_RT_CREATE | ERL_NIF_RT_TAKEOVER);
    vonak_env_res = enif_open_resource_type(env, nullptr, "vonak_env_res", vonak_env_dtor, flags, nullptr);
    vonak_dbi_res = enif_open_resource_type(env, nullptr, "vonak_dbi_res", vonak_dbi_dtor, flags, nullptr);
    vonak_txn_res = enif_open_resource_type(env, nullptr, "vonak_txn_res", vonak_txn_dtor, flags, nullptr);
    vonak_cur_res = enif_open_resource_type(env, nullptr, "vonak_cur_res", vonak_cur_dtor, flags, nullptr);
    vonak_ro_txn_res = enif_open_resource_type(env, nullptr, "vonak_ro_txn_res", vonak_ro_txn_dtor, flags, nullptr);
    vonak_ro_cur_res = enif_open_resource_type(env, nullptr, "vonak_ro_cur_res", vonak_ro_cur_dtor, flags, nullptr);
    iter_open_types(env, flags);
    subs_ok = subs_init(env, flags);
}

static bool types_opened()
{
    return vonak_env_res && vonak_dbi_res && vonak_txn_res && vonak_cur_res && vonak_ro_txn_res && vonak_ro_cur_res &&
           vonak_iter_res && vonak_txn_iter_res && subs_ok;
}

static int vonak_load(ErlNifEnv* env, void** priv_data, ERL_NIF_TERM)
{
    make_atoms_and_types(env);
    // A handle of a type that could not be made would be a null pointer
    // behind every enif_get_resource; refuse the library instead.
    if (!types_opened())
        return ENOMEM;
    vonak_priv* priv = priv_create();
    if (!priv)
        return ENOMEM;
    *priv_data = priv;
    return 0;
}

// The new instance shares the old one's record: the environments stay open
// and both the old code and the new reach the same registry.
static int vonak_upgrade(ErlNifEnv* env, void** priv_data, void** old_priv_data, ERL_NIF_TERM)
{
    make_atoms_and_types(env);
    auto* priv = static_cast<vonak_priv*>(*old_priv_data);
    if (!types_opened() || !priv)
        return ENOMEM;
    {
        mutex_guard g(priv->registry_lock);
        priv->instances++;
    }
    *priv_data = priv;
    return 0;
}

static void vonak_unload(ErlNifEnv*, void* priv_data)
{
    auto* priv = static_cast<vonak_priv*>(priv_data);
    {
        mutex_guard g(priv->registry_lock);
        if (--priv->instances > 0) {
            subs_fini();
            return;
        }
    }
    close_all_and_wait(priv);
    priv_destroy(priv);
    // This record's environments have closed and ended their subscriptions.
    subs_fini();
}

static ErlNifEntry nif_entry = {
    2,
    11,
    "vonak",
    sizeof(nif_funcs) / sizeof(nif_funcs[0]),
    nif_funcs,
    vonak_load,
    nullptr,
    vonak_upgrade,
    vonak_unload,
    "beam.vanilla",
    1,  // ERL_NIF_DIRTY_NIF_OPTION
    0,
    nullptr,
};

extern "C" __attribute__((visibility("default"))) ErlNifEntry* nif_init(void)
{
    return &nif_entry;
}
