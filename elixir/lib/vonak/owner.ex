defmodule Vonak.Owner do
  @moduledoc """
  The process that owns an environment in a supervision tree: it opens the
  environment when it starts and closes it when it stops, so that a
  supervisor's restart or shutdown leaves no environment open behind it.

  Start it through `Vonak.child_spec/1` (`{Vonak, path: dir, name: name,
  ...}` in a child list) or `Vonak.start_link/1`; `Vonak.env/1` answers its
  environment. The processes that use the environment call vonak directly:
  nothing goes through the owner but that lookup.

  Closing the environment makes every handle of it answer
  `{:error, :env_closed}`, in every process; handles a restarted owner
  opens are new ones, which `Vonak.env/1` gives.
  """

  use GenServer

  @doc "Starts the owner; see `Vonak.child_spec/1` for `opts`."
  @spec start_link(keyword()) :: GenServer.on_start()
  def start_link(opts) do
    {name, opts} = Keyword.pop(opts, :name)
    {path, opts} = Keyword.pop(opts, :path)

    unless path, do: raise(ArgumentError, "Vonak.Owner needs a path: option")

    GenServer.start_link(__MODULE__, {path, opts}, if(name, do: [name: name], else: []))
  end

  @doc "The environment the owner opened."
  @spec env(GenServer.server()) :: Vonak.Env.t()
  def env(owner), do: GenServer.call(owner, :env)

  @impl true
  def init({path, opts}) do
    # Exits from the supervisor reach terminate/2, which closes.
    Process.flag(:trap_exit, true)

    case Vonak.open(path, opts) do
      {:ok, env} -> {:ok, env}
      {:error, reason} -> {:stop, reason}
    end
  end

  @impl true
  def handle_call(:env, _from, env), do: {:reply, env, env}

  @impl true
  def terminate(_reason, env), do: Vonak.close(env)
end
