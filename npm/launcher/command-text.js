'use strict';
// A list of words as Windows command text, and the length of the launcher's
// own command line against the platform's limit. Every function here is one
// pass over its input: a caller's word may be as long as the system takes.
const { LaunchError } = require('./launch-error.js');

function checkWords(argv) {
  if (!Array.isArray(argv)) throw new TypeError('the command must be an array of strings');
  for (const word of argv) {
    if (typeof word !== 'string') throw new TypeError(`every word of the command must be a string, not ${typeof word}`);
    if (word.includes('\0')) throw new TypeError(`a command line cannot carry a NUL character: ${JSON.stringify(word)}`);
  }
}

// `text` without its trailing dots and spaces, which Windows drops from a name.
function trimDotsAndSpaces(text) {
  let end = text.length;
  while (end > 0 && (text[end - 1] === '.' || text[end - 1] === ' ')) end--;
  return text.slice(0, end);
}

// A colon in a name parts a drive from a name (`C:t.bat`) or a file from one
// of its streams (`t.bat::$DATA`): either side may be what is run.
function namesBatchFile(component) {
  return component.split(':').some((part) => {
    const name = trimDotsAndSpaces(part).toLowerCase();
    return name.endsWith('.bat') || name.endsWith('.cmd');
  });
}

// Whether Windows runs `program` through cmd.exe, which reads its command text
// again. That is decided by the file the name resolves to, not by how the text
// ends: Windows takes either slash, drops `.` components and lets `..` take
// off the one before, on the text alone, then drops trailing dots and spaces
// and ignores case; `t.bat\.`, `t.bat.\.` and `T.BAT/.` all run t.bat. A
// component of dots and spaces other than `.` and `..` (`. `, `...`) is read
// one way by Wine and may be read another by Windows: a name holding one
// counts as a batch program when any part of it names one.
function isBatchProgram(program) {
  const components = program.split(/[\\/]/);
  if (components.some((component) => component !== '.' && component !== '..' && /^[. ]+$/.test(component))) {
    return components.some(namesBatchFile);
  }
  const resolved = [];
  for (const component of components) {
    if (component === '..') resolved.pop();
    else if (component !== '' && component !== '.') resolved.push(component);
  }
  return resolved.length > 0 && namesBatchFile(resolved[resolved.length - 1]);
}

// What cmd.exe acts on even inside quotes (% and !), or outside them, or
// what ends its line: none of it can be carried to a batch program exactly.
const BATCH_HAZARD = /["%^&|<>!\r\n]/;
// cmd.exe splits a batch program's arguments at these, not only at spaces and
// tabs; a word holding one is quoted (%~1 then gives the word itself).
const BATCH_DELIMITER = /[ \t,;=\v\f\u00a0\u00ff]/;

// The program name is read up to the next space or tab, or when quoted up to
// the next quote, with no escapes: it is a file name.
function quoteProgram(name, delimiters = /[ \t]/) {
  if (name.includes('"')) throw new TypeError(`a program name cannot contain a double quote: ${JSON.stringify(name)}`);
  return name === '' || delimiters.test(name) ? `"${name}"` : name;
}

// Backslashes are literal unless a quote follows them; then each one is
// doubled, and the quote gets one of its own. The closing quote follows the
// last run. A run is counted as it passes and its doubling written once what
// ends it is seen, so a long run costs no more than its length.
function escapeQuoted(word) {
  const parts = ['"'];
  let from = 0;
  let run = 0; // backslashes just before the character at `at`
  for (let at = 0; at < word.length; at++) {
    const unit = word[at];
    if (unit === '\\') {
      run++;
    } else {
      if (unit === '"') {
        parts.push(word.slice(from, at), '\\'.repeat(run + 1));
        from = at;
      }
      run = 0;
    }
  }
  parts.push(word.slice(from), '\\'.repeat(run), '"');
  return parts.join('');
}

function quoteArgument(word) {
  return word !== '' && !/[ \t\n\v"]/.test(word) ? word : escapeQuoted(word);
}

// A batch program's words hold no quote (refused above), so quoting is just
// the two quotes: cmd.exe takes backslashes literally, and doubling them would
// reach the program doubled. A quoted word ending in a backslash is refused:
// cmd.exe would carry it, but every other reader of the text (the start-up
// code of a program the batch passes it to, the launcher on Linux) takes that
// backslash as escaping the closing quote.
function quoteBatchArgument(program, word) {
  const hazard = BATCH_HAZARD.exec(word);
  if (hazard) {
    throw new LaunchError('EUNSAFE', `${program} is a batch program, whose command line cmd.exe reads again: ` +
      `${JSON.stringify(hazard[0])} in ${JSON.stringify(word)} cannot be passed to it safely`);
  }
  if (word !== '' && !BATCH_DELIMITER.test(word)) return word;
  if (word.endsWith('\\')) {
    throw new LaunchError('EUNSAFE', `${program} is a batch program: ${JSON.stringify(word)} must be quoted for ` +
      'cmd.exe, and a backslash before the closing quote is read as escaping it; leave the trailing backslash off');
  }
  return `"${word}"`;
}

function commandText(argv) {
  checkWords(argv);
  if (argv.length === 0) return '';
  const program = argv[0];
  if (isBatchProgram(program)) {
    const hazard = BATCH_HAZARD.exec(program);
    if (hazard) {
      throw new LaunchError('EUNSAFE', `${program} is a batch program, whose command line cmd.exe reads again: ` +
        `${JSON.stringify(hazard[0])} in its name cannot be passed to it safely`);
    }
    return [quoteProgram(program, BATCH_DELIMITER), ...argv.slice(1).map((word) => quoteBatchArgument(program, word))]
      .join(' ');
  }
  return [quoteProgram(program), ...argv.slice(1).map(quoteArgument)].join(' ');
}

// Linux takes one argument of at most 32 pages (MAX_ARG_STRLEN), its NUL
// included: 131,071 bytes of text with 4 KiB pages, as on every x64 Linux.
const LINUX_ARGUMENT_BYTES = 131071;
// Windows takes a command line of at most 32,767 UTF-16 units, its NUL
// included: the launcher's own path, a space and its quoted argument.
const WINDOWS_COMMAND_LINE_UNITS = 32767;

// The quoting that Node (libuv) gives each word of a Windows command line.
function windowsSpawnQuoted(word) {
  if (word === '') return '""';
  if (!/[ \t"]/.test(word)) return word;
  if (!/["\\]/.test(word)) return `"${word}"`;
  return escapeQuoted(word);
}

function groupDigits(n) {
  return String(n).replace(/\B(?=(\d{3})+$)/g, ',');
}

// The least size of the command text of `argv`, each word measured by
// `size`: quoting only adds to the words and the spaces between them.
function leastTextSize(argv, size) {
  let total = Math.max(argv.length - 1, 0);
  for (const word of argv) total += size(word);
  return total;
}

// A LaunchError for a command longer than this platform passes to the
// launcher, or null; other platforms leave it to spawn(). `command` is the
// command text, or its words before quoting, which are measured at the least
// their text can be: a command far over the limit is refused before any of
// it is quoted.
function lengthError(platform, binary, command) {
  const exact = typeof command === 'string';
  const atLeast = exact ? '' : 'at least ';
  if (platform === 'linux') {
    const bytes = 1 + (exact ? Buffer.byteLength(command) : leastTextSize(command, Buffer.byteLength));
    if (bytes <= LINUX_ARGUMENT_BYTES) return null;
    return new LaunchError('E2BIG', `the command text is too long: ${atLeast}${groupDigits(bytes - 1)} bytes in ` +
      `UTF-8, and Linux takes at most ${groupDigits(LINUX_ARGUMENT_BYTES - 1)} (one argument holds ` +
      `${groupDigits(LINUX_ARGUMENT_BYTES)} bytes, and announce mode's colon takes one)`);
  }
  if (platform === 'win32') {
    const argument = exact ? windowsSpawnQuoted(':' + command).length : 1 + leastTextSize(command, (word) => word.length);
    const units = windowsSpawnQuoted(binary).length + 1 + argument + 1;
    if (units <= WINDOWS_COMMAND_LINE_UNITS) return null;
    return new LaunchError('E2BIG', `the command text is too long: with the launcher's path and quoting the ` +
      `command line would be ${atLeast}${groupDigits(units)} UTF-16 units, its terminating NUL included, and ` +
      `Windows takes at most ${groupDigits(WINDOWS_COMMAND_LINE_UNITS)}; ${atLeast}` +
      `${groupDigits(units - WINDOWS_COMMAND_LINE_UNITS)} too many`);
  }
  return null;
}

module.exports = { checkWords, commandText, lengthError };
