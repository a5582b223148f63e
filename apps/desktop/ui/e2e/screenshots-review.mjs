// Draws the drawer's Changes tab, with a pending review, and the choice that
// moving to done offers, at 1440x900 and 390x844 into docs/screenshots,
// against the reference backend with a branch made here by git. Not a test:
// run it by hand after a change to these screens, then look at them.
//
//   npm run build && node e2e/screenshots-review.mjs

import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import {
  REPO_ROOT,
  animationsSettled,
  boardPage,
  launchBrowser,
  startBackend,
} from "./harness.mjs";
import { gitRepository } from "./worker.mjs";

const OUT = join(REPO_ROOT, "docs", "screenshots");
const SIZES = [
  { name: "1440", width: 1440, height: 900, view: "unified" },
  { name: "390", width: 390, height: 844, view: "unified" },
  { name: "split-1440", width: 1440, height: 900, view: "split" },
];

const BEFORE = {
  "shop/cart.py": [
    "from decimal import Decimal",
    "",
    "",
    "class Cart:",
    '    """Items a customer means to buy, with their quantities."""',
    "",
    "    def __init__(self):",
    "        self.items = {}",
    "",
    "    def add(self, sku, price, quantity=1):",
    "        self.items[sku] = (price, self.items.get(sku, (price, 0))[1] + quantity)",
    "",
    "    def total(self):",
    "        return sum(price * n for price, n in self.items.values())",
    "",
  ],
  "web/src/checkout.ts": [
    'import { api } from "./api";',
    "",
    "export async function checkout(cartId: string): Promise<void> {",
    "  await api.post(`/carts/${cartId}/checkout`);",
    "}",
    "",
  ],
  "docs/old-pricing.md": ["# Pricing", "", "Prices include VAT.", ""],
};
const AFTER = {
  "shop/cart.py": [
    "from decimal import Decimal, ROUND_HALF_UP",
    "",
    "",
    "class Cart:",
    '    """Items a customer means to buy, with their quantities."""',
    "",
    '    def __init__(self, currency="EUR"):',
    "        self.items = {}",
    "        self.currency = currency",
    "",
    "    def add(self, sku, price, quantity=1):",
    "        if quantity < 1:",
    '            raise ValueError("quantity must be at least 1")',
    "        self.items[sku] = (price, self.items.get(sku, (price, 0))[1] + quantity)",
    "",
    "    def total(self):",
    "        total = sum(price * n for price, n in self.items.values())",
    '        return total.quantize(Decimal("0.01"), rounding=ROUND_HALF_UP)',
    "",
  ],
  "web/src/checkout.ts": [
    'import { api, ApiError } from "./api";',
    "",
    "/** Checks the cart out; a refusal says why, in the server's words. */",
    "export async function checkout(cartId: string): Promise<string | null> {",
    "  try {",
    "    await api.post(`/carts/${cartId}/checkout`);",
    "    return null;",
    "  } catch (error) {",
    "    return error instanceof ApiError ? error.detail : String(error);",
    "  }",
    "}",
    "",
  ],
  "tests/test_cart.py": [
    "import pytest",
    "from decimal import Decimal",
    "",
    "from shop.cart import Cart",
    "",
    "",
    "def test_total_rounds_to_cents():",
    "    cart = Cart()",
    '    cart.add("tea", Decimal("0.335"), 3)',
    '    assert cart.total() == Decimal("1.01")',
    "",
    "",
    "def test_quantity_must_be_positive():",
    "    with pytest.raises(ValueError):",
    '        Cart().add("tea", Decimal("1"), 0)',
    "",
  ],
  "docs/pricing.md": ["# Pricing", "", "Prices include VAT and are rounded to the cent.", ""],
};

function write(repo, files) {
  for (const [path, lines] of Object.entries(files)) {
    mkdirSync(dirname(join(repo, path)), { recursive: true });
    writeFileSync(join(repo, path), lines.join("\n"));
  }
}

const backend = await startBackend();
try {
  mkdirSync(OUT, { recursive: true });
  await backend.api("POST", "/api/onboarding/complete");
  const repo = gitRepository(backend);
  const git = (...args) =>
    execFileSync("git", [
      "-C",
      repo,
      "-c",
      "user.name=Dev",
      "-c",
      "user.email=d@example.com",
      ...args,
    ]);
  write(repo, BEFORE);
  git("add", "-A");
  git("commit", "-q", "-m", "the shop");
  const ticket = await backend.api("POST", "/api/tickets", {
    title: "Round cart totals to the cent",
    instructions: "Totals must be rounded half up to the cent; refuse quantities below one.",
    repo_path: repo,
    tags: ["checkout"],
  });
  const branch = `brindle/${ticket.id}-round-cart-totals`;
  git("checkout", "-q", "-b", branch);
  git("rm", "-q", "docs/old-pricing.md");
  write(repo, AFTER);
  git("add", "-A");
  git("commit", "-q", "-m", "Round totals");
  git("checkout", "-q", "main");
  backend.sql(
    "UPDATE tickets SET status = 'in_review', branch = ?, base_branch = 'main' WHERE id = ?",
    [branch, ticket.id],
  );

  for (const size of SIZES) {
    const browser = await launchBrowser({ width: size.width, height: size.height });
    try {
      const page = await boardPage(browser.context, backend.token);
      await page.addInitScript((view) => {
        window.localStorage.setItem("brindle.review.view", view);
        window.localStorage.removeItem("brindle.review.pending.1");
      }, size.view);
      await page.goto(`${backend.url}/worker/ticket/${ticket.id}`);
      const drawer = page.locator(".brindle-ticket-drawer");
      // On a phone the tab bar is still being measured just after the drawer opens,
      // and a click then can miss: click until the tab is shown.
      for (let attempt = 0; ; attempt++) {
        await drawer.getByRole("tab", { name: "Changes" }).click();
        try {
          await drawer.locator("[data-changes-tab]").waitFor({ timeout: 3_000 });
          break;
        } catch (error) {
          if (attempt === 3) throw error;
        }
      }
      const cart = drawer.locator('[data-file="shop/cart.py"]');
      await cart.locator(".token.keyword").first().waitFor();
      // One comment in the pending review, and the form open on a range.
      const row = (text) => cart.locator("tr.diff-line", { hasText: text });
      await row("raise ValueError").locator("td.diff-gutter").last().click();
      await drawer.getByLabel("Comment on shop/cart.py:13").fill("Say which SKU was refused.");
      await drawer.getByRole("button", { name: "Add to review" }).click();
      await row("total = sum").locator("td.diff-gutter").last().click();
      await row("return total.quantize")
        .locator("td.diff-gutter")
        .last()
        .click({ modifiers: ["Shift"] });
      await drawer
        .getByLabel("Comment on shop/cart.py:17-18")
        .fill("Round each line, not only the total?");
      await page.evaluate(() => document.fonts.ready);
      // The file's name just below the pending review, which stays at the top.
      await cart.evaluate((el) => {
        const body = el.closest(".ant-drawer-body");
        const bar = body.querySelector("[data-pending-review]");
        body.scrollTop += el.getBoundingClientRect().top - bar.getBoundingClientRect().bottom - 12;
      });
      await animationsSettled(page);
      await page.screenshot({ path: join(OUT, `review-changes-${size.name}.png`) });
      if (size.name.startsWith("split")) {
        await page.close();
        continue;
      }

      await drawer.getByRole("button", { name: "Cancel" }).click();
      await drawer.getByRole("button", { name: "Done…" }).click();
      await page.locator("[data-done-choice]").getByText("checked out in").waitFor();
      await animationsSettled(page);
      await page.screenshot({ path: join(OUT, `review-done-${size.name}.png`) });
      await page.close();
    } finally {
      await browser.close();
    }
  }
  console.log(`screenshots in ${OUT}`);
} finally {
  await backend.stop();
}
