defmodule Vonak.Error do
  @moduledoc """
  Raised by the bang functions (`Vonak.get!/2`, `Vonak.put!/3`,
  `Vonak.open!/2` ...) in place of the `{:error, reason}` their plain forms
  return, and by a stream whose read fails.

  `reason` is the term the plain form would have returned inside
  `{:error, reason}`, so it can be matched the same way:

    * `:not_found`, `:exists`: a key that is not there, or is there already;
    * `:env_closed`, `:txn_closed`, `:cur_closed`, `:db_deleted`: the handle,
      or one it depends on, is closed or ended;
    * `:busy`, `:timeout`: the environment was not free, or the call's
      timeout ran out;
    * `{:aborted, term}`: a transaction's function returned `{:abort, term}`;
    * `{index, reason}`: operation `index` (from 1) of a `Vonak.write/2`
      batch failed, and nothing of the batch was written;
    * `{:mismatch, current}`: `Vonak.put_if/5` found `current` where it
      expected another value;
    * `{:not_found, text}` from `Vonak.db/3`: the named database does not
      exist, and `create: true` was not given;
    * `{:bad_valsize, text}`: a key LMDB cannot store (empty, or longer
      than 511 bytes), the text saying how long it is, or a value of a
      `dup_sort` database over the same limit;
    * `{code, text}`: an LMDB or system error, `code` an atom such as
      `:map_full` or `:enoent` and `text` its description (a string; from
      `Vonak.open/2`, it names the path).

  The message says what went wrong in words: `"map_full: MDB_MAP_FULL:
  Environment mapsize limit reached"`.
  """

  defexception [:reason]

  @type t :: %__MODULE__{reason: term()}

  @impl true
  def message(%__MODULE__{reason: reason}), do: describe(reason)

  defp describe(:not_found), do: "not found"
  defp describe(:exists), do: "the key exists already"
  defp describe(:env_closed), do: "the environment is closed"
  defp describe(:txn_closed), do: "the transaction has ended"
  defp describe(:cur_closed), do: "the cursor is closed"
  defp describe(:db_deleted), do: "the database was deleted"

  defp describe(:busy),
    do: "the environment is busy (a snapshot, copy or write transaction is open)"

  defp describe(:timeout), do: "the call's timeout ran out"
  defp describe({:aborted, why}), do: "the transaction was aborted: #{inspect(why)}"

  defp describe({:mismatch, current}),
    do: "the key holds another value than the one expected: #{inspect(current, limit: 20)}"

  defp describe({index, why}) when is_integer(index),
    do: "operation #{index} of the batch failed (nothing was written): #{describe(why)}"

  defp describe({code, text}) when is_atom(code) and is_binary(text), do: "#{code}: #{text}"

  defp describe({code, text}) when is_atom(code) and is_list(text),
    do: describe(Vonak.Result.reason({code, text}))

  defp describe(other), do: inspect(other)
end
