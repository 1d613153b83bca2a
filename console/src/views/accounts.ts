// Console accounts and their roles, for admins.
import { api, type Account, type Role } from "../api";
import { field, h, select } from "../dom";
import { confirmFirst, failed, say, show } from "../screen";

const roles: Role[] = ["helpdesk", "auditor", "admin"];

function accountRow(account: Account, confirmPlace: HTMLElement): HTMLElement {
  const role = select(`Role of ${account.name}`, roles, account.role);
  role.wrapper.classList.add("inline");
  const change = h("button", { type: "button" }, "Change role");
  change.addEventListener("click", () => {
    void (async () => {
      try {
        await api.setRole(account.name, role.input.value as Role);
        say(`${account.name} is now ${role.input.value}.`);
      } catch (error) {
        failed(error);
      }
    })();
  });
  const remove = h("button", { type: "button", class: "danger" }, "Remove");
  remove.addEventListener("click", () =>
    confirmFirst(confirmPlace, `Remove the account ${account.name}? It is logged out at once.`, "Remove", async () => {
      try {
        await api.removeAccount(account.name);
        await showAccounts();
        say(`${account.name} removed.`);
      } catch (error) {
        failed(error);
      }
    }),
  );
  return h(
    "tr",
    {},
    h("td", {}, account.name),
    h("td", {}, account.token),
    h("td", {}, role.wrapper, change),
    h("td", {}, account.damaged ? "damaged" : "", remove),
  );
}

export async function showAccounts(): Promise<void> {
  try {
    const { accounts } = await api.accounts();
    const confirmPlace = h("div");
    const table = h(
      "table",
      {},
      h("caption", {}, "Console accounts"),
      h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "Name"), h("th", { scope: "col" }, "Token"), h("th", { scope: "col" }, "Role"), h("th", { scope: "col" }, "Remove"))),
      h("tbody", {}, ...accounts.map((account) => accountRow(account, confirmPlace))),
    );
    const name = field("Name", { name: "new-name", autocomplete: "off", required: true });
    const token = field("Token", { name: "new-token", autocomplete: "off", required: true }, "The token whose passcode this account logs in with.");
    const role = select("Role", roles, "helpdesk");
    const password = field("Password", { name: "new-password", type: "password", autocomplete: "new-password", required: true }, "At least 12 characters.");
    const form = h("form", { "aria-labelledby": "add-account" }, h("h2", { id: "add-account" }, "Add an account"), name.wrapper, token.wrapper, role.wrapper, password.wrapper, h("button", { type: "submit" }, "Add account"));
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      void (async () => {
        try {
          await api.addAccount(name.input.value, role.input.value as Role, token.input.value, password.input.value);
          password.input.value = "";
          const added = name.input.value;
          await showAccounts();
          say(`${added} added.`);
        } catch (error) {
          password.input.value = "";
          failed(error);
        }
      })();
    });
    show("Accounts", table, confirmPlace, form);
  } catch (error) {
    failed(error);
  }
}
