// Compiled (never run) against clients/js/tavro-client.d.ts by the test
// browser_client_types: the declarations hold together and type what a page
// writes, and refuse what the module refuses.
import { TavroClient, TavroPermissionState, TavroPolicy, TavroReader } from "../../clients/js/tavro-client";

const client = new TavroClient({ mode: "rest", url: "http://localhost:5000/", pollIntervalMs: 500 });
const stop: () => void = client.on("data", (policy: TavroPolicy | null) => {
  if (policy) {
    const years: number = Number(policy.birthDate.slice(6)) + policy.gender;
    console.log(policy.surname, policy.policyNumber, years);
  }
});
client.on("connection", ({ state, retryInMs }) => console.log(state === "closed", retryInMs ?? 0));
client.on("error", ({ kind, message, status, state }) => console.log(kind === "device", message, status, state));
client.on("permission", (state: TavroPermissionState) => console.log(state === "prompt", client.permission));
client.on("withdrawn", ({ kind, state }) => console.log(kind === "permission" && state === "prompt"));
// A page on a terminal server: this user's own instance, on a port of the range.
const ownInstance = new TavroClient({ mode: "ws", url: "ws://localhost:5000/", sessionPorts: 32 });
ownInstance.on("error", ({ kind }) => console.log(kind === "no-instance", ownInstance.url));
new TavroClient({ sessionPorts: true });
client.addEventListener("readers", (event) => {
  const readers: TavroReader[] = event.detail;
  console.log(readers.filter((r) => r.card).map((r) => r.name));
});
const again: TavroClient = client.start();
again.stop();
stop();

// @ts-expect-error the modes are "ws" and "rest"
new TavroClient({ mode: "poll" });
// @ts-expect-error "data" hands over a record or null, not a list
client.on("data", (readers: TavroReader[]) => readers);
// @ts-expect-error sessionPorts is a count of ports or true, not a list
new TavroClient({ sessionPorts: [5000, 5001] });
// @ts-expect-error the state is read-only
client.state = "open";
// @ts-expect-error the permission is the browser's to change
client.permission = "granted";
// @ts-expect-error "withdrawn" hands over the error that was reported
client.on("withdrawn", (state: TavroPermissionState) => state);
// @ts-expect-error "permission" hands over the state, not an object
client.on("permission", ({ state }: { state: string }) => state);
