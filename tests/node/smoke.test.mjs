// Checks that the schema validator the other checks use is installed and strict.
import Ajv2020 from "ajv/dist/2020.js";

const ajv = new Ajv2020({ strict: true });
const validate = ajv.compile({ type: "object", properties: { a: { type: "integer" } }, required: ["a"] });
if (!validate({ a: 1 }) || validate({})) {
  console.error("ajv does not validate as expected");
  process.exit(1);
}
