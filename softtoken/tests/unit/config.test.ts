import { describe, expect, it } from "vitest";
import { DEFAULT_CONFIG, parseConfig } from "../../src/config";
import { clockOffsetSeconds, clockWarning } from "../../src/clock";

const base = "https://tokens.example/app/";

describe("config.json", () => {
  it("takes every setting it knows", () => {
    const { config, problems } = parseConfig(
      { name: "Example Ltd", help: { url: "https://help.example/otp", text: "IT help desk" }, move: "help-desk" }, base);
    expect(problems).toEqual([]);
    expect(config).toEqual({ name: "Example Ltd", helpUrl: "https://help.example/otp", helpText: "IT help desk", move: "help-desk" });
  });

  it.each([
    [{}, DEFAULT_CONFIG, []],
    [{ help: { url: "mailto:help@example.org" } }, { ...DEFAULT_CONFIG, helpUrl: "mailto:help@example.org" }, []],
    [{ help: { url: "help.html" } }, { ...DEFAULT_CONFIG, helpUrl: "https://tokens.example/app/help.html" }, []],
    [{ help: { url: "javascript:alert(1)" } }, DEFAULT_CONFIG, ["help.url: an https:, mailto: or tel: address"]],
    [{ help: { url: "http://help.example/" } }, DEFAULT_CONFIG, ["help.url: an https:, mailto: or tel: address"]],
    [{ name: 42 }, DEFAULT_CONFIG, ["name: text of at most 80 characters"]],
    [{ name: "x".repeat(81) }, DEFAULT_CONFIG, ["name: text of at most 80 characters"]],
    // An unreadable move policy is the stricter one.
    [{ move: "anyone" }, { ...DEFAULT_CONFIG, move: "help-desk" }, ['move: "self" or "help-desk"']],
    [{ colour: "red" }, DEFAULT_CONFIG, ["colour: not a setting"]],
  ])("%j", (value, expected, problems) => {
    expect(parseConfig(value, base)).toEqual({ config: expected, problems });
  });

  it.each([null, [], "name", 3])("refuses %j as a whole", (value) => {
    expect(parseConfig(value, base).config).toEqual(DEFAULT_CONFIG);
    expect(parseConfig(value, base).problems).toEqual(["config.json is not a JSON object"]);
  });
});

describe("the clock check", () => {
  const date = "Sun, 03 Jan 2027 01:00:00 GMT";
  const server = Date.parse(date) + 500;

  it.each([
    [0, null],
    [29_000, null],
    [-30_000, null],
    [31_000, "31 seconds ahead"],
    [-45_000, "45 seconds behind"],
    [3_600_000, "60 minutes ahead"],
  ])("a device %d ms off the server warns %j", (offsetMs, words) => {
    const offset = clockOffsetSeconds(date, server + offsetMs - 100, server + offsetMs + 100);
    expect(offset).toBeCloseTo(offsetMs / 1000, 3);
    const warning = clockWarning(offset);
    if (words === null) expect(warning).toBeNull();
    else expect(warning).toContain(words);
  });

  it("says nothing without a readable Date", () => {
    expect(clockOffsetSeconds(null, 0, 1)).toBeNull();
    expect(clockOffsetSeconds("yesterday", 0, 1)).toBeNull();
    expect(clockWarning(null)).toBeNull();
  });
});
