// A server with a new account for the devices of a test file (the devices
// themselves are in ./devices, which benches import without the test runner).
import { afterAll, beforeAll } from "vitest";
import { ApiClient, type TokenPair } from "../../src/sync/api";
import { newAccount, type Account, type SyncServer } from "./devices";

/**
 * A server with a new account for the devices of a test file: started before
 * its tests, stopped after them; the fields are set once it started.
 */
export function serverWithAccount<S extends SyncServer & { start(): Promise<unknown>; stop(): unknown }>(server: S): { server: S; account: Account; tokens: TokenPair; admin: ApiClient } {
  const live = { server } as { server: S; account: Account; tokens: TokenPair; admin: ApiClient };
  beforeAll(async () => {
    await server.start();
    live.account = await newAccount(server);
    const s = await ApiClient.login(server.url, live.account.email, live.account.password, { fetch: server.fetch });
    live.tokens = { access: s.access_token, refresh: s.refresh_token };
    live.admin = new ApiClient(server.url, live.tokens, () => undefined, "", { fetch: server.fetch });
  });
  afterAll(() => server.stop());
  return live;
}
