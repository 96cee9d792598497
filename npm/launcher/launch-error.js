'use strict';
// The one error type of the API, apart from the TypeErrors of wrong arguments.
class LaunchError extends Error {
  constructor(code, message, options) {
    super(message, options);
    this.name = 'LaunchError';
    this.code = code;
  }
}

module.exports = { LaunchError };
