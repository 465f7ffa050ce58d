import { invoke } from '/snippets/core.js';
import { listen } from '/snippets/event.js';
