// Installed into the browser page before any page script runs; tests reach it as window.__fakeHost.
import { FakeHost, type FakeHostOptions } from './fake_host';

type TestWindow = Window & { __fakeHostOptions?: FakeHostOptions; __fakeHost?: FakeHost };
const w = window as TestWindow;
w.__fakeHost = new FakeHost(w, w.__fakeHostOptions ?? {}).install();
