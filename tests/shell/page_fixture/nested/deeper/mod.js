import { shout } from "../../Mixed/Case.JS";
export default shout;
